"""The agent scripts' client: one connection to the test host's agent socket, initialized."""
import json
import socket


class Client:
    def __init__(self, sock_path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.connect(sock_path)
        self.buf = b""
        self.id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.s.sendall(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def call(self, method, params=None):
        self.id += 1
        message = {"jsonrpc": "2.0", "id": self.id, "method": method}
        if params is not None:
            message["params"] = params
        self.s.sendall(json.dumps(message).encode() + b"\n")
        while True:
            end = self.buf.find(b"\n")
            if end >= 0:
                line, self.buf = self.buf[:end], self.buf[end + 1:]
                answer = json.loads(line)
                if answer.get("id") == self.id:
                    return answer
                continue
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise SystemExit("the server closed the connection")
            self.buf += chunk


def percentiles(samples):
    samples = sorted(samples)
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    return f"p50 {pick(0.50):7.2f} ms  p90 {pick(0.90):7.2f} ms  p99 {pick(0.99):7.2f} ms  max {samples[-1] * 1000:7.2f} ms"


def probe(client, rounds, read_arguments):
    """Times `rounds` pings and small read_text calls of `read_arguments`, each ping before its read."""
    import time
    pings, reads = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        client.call("ping")
        pings.append(time.perf_counter() - start)
        start = time.perf_counter()
        answer = client.call("tools/call", {"name": "read_text", "arguments": read_arguments})
        reads.append(time.perf_counter() - start)
        if answer.get("result", {}).get("isError"):
            raise SystemExit(f"read_text failed: {answer}")
    return pings, reads
