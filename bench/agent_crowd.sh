#!/usr/bin/env bash
# A crowd on the agent socket: one client sends 28 MiB request lines back to back (a ping whose
# params hold 14 M numbers), and DEAF clients (63) ask for 3 MiB read_text answers and never read
# them. A fresh client then times PROBES pings (400); printed: its wait to be admitted, the pings'
# percentiles, and the server's peak memory over its idle start beside the process figure its
# budget is drawn from.
#
# Then the hostile cases, each on a host whose peak memory is reset before it, each printing the
# peak against the budget and whether every big request was answered or refused with a clear error.
# A case starts from what the one before left held (nothing waits for the host to settle), and its
# absolute peak is judged against that figure; the last line names every case over it:
#   search, listing  63 clients that never read, each asking for 2,000 entries whose paths are
#                    3.7 KB of ESC bytes (search_files "*", list_panel of the folder)
#   state            the same with get_state of 2,000 entries, both panels gone to that folder
#   objects          one 29 MiB ping line whose params are empty objects
#   two-lines        two clients each sending one 24 MiB line of numbers at once
#   half-closed      64 clients each sending one batch with 4.4 MB of answers, then shutting their
#                    writing side down and never reading; then fresh pings and an agent behind
#                    sorvex-mcp
#   quiet-agent      an agent behind sorvex-mcp quiet for 13 s beside 63 local clients pinging
#                    every 3 s, and one more that connects
# At the end the host's memory is measured before and after malloc_trim(0) (through gdb).
# CASES picks some of them (default: all of them after the crowd; "none" for the crowd alone).
# Needs a Release build of the test host and the relay:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_TESTS=ON
#   ninja -C build/rel -j2 agent-test-host sorvex-mcp
#   bench/agent_crowd.sh build/rel
set -euo pipefail
build=${1:?usage: agent_crowd.sh path/to/build}
deaf=${DEAF:-63}
probes=${PROBES:-400}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

source "$source_dir/bench/agent_host.sh"

cases=${CASES:-search listing state objects two-lines half-closed quiet-agent}
head -c $((3 << 20)) /dev/zero | tr '\0' 'x' >"$work/big.txt"
# 2,000 files below 18 folders each named by 200 ESC bytes.
python3 - "$work/long" <<'PY'
import os, sys
folder = os.path.join(sys.argv[1], *(["\x1b" * 200] * 18))
os.makedirs(folder)
for i in range(2000):
    open(os.path.join(folder, f"f{i}"), "w").close()
print(folder, file=open(sys.argv[1] + ".path", "w"), end="")
PY
start_agent_host "$build"

python3 - "$work/mcp.sock" "$work/big.txt" "$deaf" "$probes" "$host_pid" \
  "$source_dir/SorvexCore/Agent/MCPMemoryBudget.h" "$work/long.path" "$build/bin/sorvex-mcp" $cases <<'PY'
import json, os, re, socket, subprocess, sys, threading, time

sock_path, big, deaf, probes, host, budget_header, long_path, relay = sys.argv[1:9]
cases = [case for case in sys.argv[9:] if case != "none"]
deaf, probes, host = int(deaf), int(probes), int(host)

def status_kb(key):
    with open(f"/proc/{host}/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return 0

def budget_mib():
    text = open(budget_header).read()
    mib = lambda name: int(re.search(name + r" = std::size_t\{(\d+)\} << 20", text).group(1))
    floors = int(re.search(r"floorsKept = (\d+);", text).group(1))
    figure, floor = mib("processBytes"), mib("floorBytes")
    return figure, figure - floors * floor - mib("keptFreeBytes") - mib("ownBytes")

def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    return s

idle_kb = status_kb("VmRSS:")
stop = threading.Event()

sender_socket = []

def sender():
    s = connect()
    sender_socket.append(s)
    line = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":[' + b"0," * (14 << 20) + b'0]}}\n'
    def drain():
        while not stop.is_set():
            try:
                if not s.recv(1 << 16):
                    return
            except OSError:
                return
    threading.Thread(target=drain, daemon=True).start()
    sent = 0
    while not stop.is_set():
        try:
            s.sendall(line)
        except OSError:
            break
        sent += 1
    print(f"28 MiB lines sent: {sent}")

request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                      "params": {"name": "read_text", "arguments": {"path": big, "max_bytes": 3 << 20}}}).encode() + b"\n"
hogs = []
for _ in range(deaf):
    s = connect()
    s.setblocking(False)
    hogs.append(s)

def feed_hogs():
    while not stop.is_set():
        for s in hogs:
            try:
                s.send(request * 4)
            except OSError:
                pass
        time.sleep(0.05)

print(f"{deaf} clients asking for 3 MiB answers, one sending 28 MiB lines", flush=True)
threads = [threading.Thread(target=sender), threading.Thread(target=feed_hogs)]
for thread in threads:
    thread.start()
time.sleep(3)

start = time.perf_counter()
probe = None
refusals = 0
while probe is None:
    s = connect()
    buf = b""
    try:
        s.sendall(b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n')
        while b"\n" not in buf:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            buf += chunk
    except OSError:
        pass
    if b'"id":0' in buf and b"result" in buf:
        probe = s
    else:
        refusals += 1
        s.close()
        time.sleep(0.25)
admitted = time.perf_counter() - start

samples = []
buf = b""
for i in range(1, probes + 1):
    t = time.perf_counter()
    probe.sendall(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i)
    while b"\n" not in buf:
        buf += probe.recv(1 << 16)
    buf = buf[buf.index(b"\n") + 1:]
    samples.append(time.perf_counter() - t)
stop.set()
# The crowd leaves before the cases: its sockets hold places the cases need. Closing the sender's
# socket also ends a send the server is not reading.
for s in hogs + sender_socket + [probe]:
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()
for thread in threads:
    thread.join()

samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
figure, pool = budget_mib()
over = []  # the cases whose absolute peak passed the figure

def against_figure(name, peak_kb):
    excess = peak_kb / 1024 - figure
    if excess <= 0:
        return "within the figure"
    over.append(f"{name} by {excess:.0f} MiB")
    return f"OVER the figure by {excess:.0f} MiB"

peak_kb = status_kb("VmHWM:")
print(f"fresh client admitted after {admitted:.2f} s ({refusals} busy refusals)")
print(f"ping beside the crowd: p50 {pick(0.5):.2f} ms  p99 {pick(0.99):.2f} ms  max {samples[-1] * 1000:.2f} ms")
print(f"server memory: idle {idle_kb / 1024:.0f} MiB, peak {peak_kb / 1024:.0f} MiB, "
      f"growth {(peak_kb - idle_kb) / 1024:.0f} MiB; figure {figure} MiB (pool {pool} MiB): "
      f"{against_figure('crowd', peak_kb)}")

# The hostile cases.
deep = open(long_path).read()

def reset_peak():
    with open(f"/proc/{host}/clear_refs", "w") as refs:
        refs.write("5")
    return status_kb("VmRSS:")

def report_memory(start_kb, name):
    peak = status_kb("VmHWM:")
    print(f"  memory: start {start_kb / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB, growth "
          f"{(peak - start_kb) / 1024:.0f} MiB; figure {figure} MiB (pool {pool} MiB): "
          f"{against_figure(name, peak)} (the host idles at {idle_kb / 1024:.0f} MiB)")

def request(id, method, params=None):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message).encode() + b"\n"

def tool(id, name, arguments):
    return request(id, "tools/call", {"name": name, "arguments": arguments})

def read_line(s, timeout=60):
    # Only each new piece is searched for the line's end: an answer of 100 MB searched whole at
    # each piece took the reader minutes.
    s.settimeout(timeout)
    pieces = []
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return None
            end = chunk.find(b"\n")
            if end >= 0:
                pieces.append(chunk[:end])
                return b"".join(pieces)
            pieces.append(chunk)
    except OSError:
        return None

def outcome(line):
    if line is None:
        return "NOT answered within a minute"
    answer = json.loads(line)
    if "error" in answer:
        return f"refused: {answer['error'].get('message', '')[:110]}"
    return "answered"

def ping_p99(count=200):
    s = connect()
    samples = []
    for i in range(count):
        start = time.perf_counter()
        s.sendall(request(i, "ping"))
        line = read_line(s, 60)
        if line is None or b"result" not in line:
            return f"fresh client refused or unanswered ({line[:80] if line else None})"
        samples.append(time.perf_counter() - start)
    s.close()
    samples.sort()
    return f"fresh ping p50 {samples[len(samples) // 2] * 1000:.2f} ms, p99 {samples[int(0.99 * len(samples))] * 1000:.2f} ms"

def deaf_crowd(name, message):
    start = reset_peak()
    crowd = []
    refused = 0
    for _ in range(63):
        try:
            s = connect()
            s.sendall(message)
            crowd.append(s)
        except OSError:
            refused += 1
    time.sleep(5)
    print(f"{name}: 63 clients that never read, one request each ({refused} not taken)")
    print("  " + ping_p99())
    reader = connect()
    reader.sendall(message)
    print(f"  the same request from a client that reads: {outcome(read_line(reader, 60))}")
    reader.close()
    report_memory(start, name)
    for s in crowd:
        s.close()

def big_lines(name, lines):
    start = reset_peak()
    clients = [connect() for _ in lines]
    results = [None] * len(lines)
    def send(i):
        clients[i].sendall(lines[i])
        results[i] = read_line(clients[i], 60)
    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(lines))]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"{name}: {len(lines)} line(s) of {len(lines[0]) >> 20} MiB, {time.perf_counter() - began:.1f} s")
    for i, line in enumerate(results):
        print(f"  line {i + 1}: {outcome(line)}")
    report_memory(start, name)
    for s in clients:
        s.close()

class Agent:
    def __init__(self):
        env = dict(os.environ, SORVEX_MCP_SOCKET=sock_path, SORVEX_MCP_NO_LAUNCH="1")
        self.process = subprocess.Popen([relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    def ask(self, message):
        self.process.stdin.write(message)
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip(b"\n")
    def close(self):
        self.process.stdin.close()
        self.process.wait()

def initialize(agent):
    return agent.ask(request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                "clientInfo": {"name": "bench", "version": "1"}}))

for case in cases:
    if case == "search":
        deaf_crowd("search", tool(1, "search_files", {"in": deep, "mask": "*", "max_results": 2000}))
    elif case == "listing":
        deaf_crowd("listing", tool(1, "list_panel", {"path": deep, "max_entries": 2000}))
    elif case == "state":
        s = connect()
        for i, side in enumerate(("left", "right")):
            s.sendall(tool(i, "change_directory", {"path": deep, "side": side}))
            read_line(s, 60)
        s.close()
        deaf_crowd("state", tool(1, "get_state", {"max_entries": 2000}))
    elif case == "objects":
        params = b"[" + b"{}," * ((29 << 20) // 3) + b"{}]"
        big_lines("objects", [b'{"jsonrpc":"2.0","id":1,"method":"ping","params":' + params + b"}\n"])
    elif case == "two-lines":
        params = b"[" + b"0," * (12 << 20) + b"0]"
        big_lines("two-lines", [b'{"jsonrpc":"2.0","id":%d,"method":"ping","params":' % i + params + b"}\n"
                                for i in (1, 2)])
    elif case == "half-closed":
        start = reset_peak()
        batch = b"[" + b",".join(tool(i, "read_text", {"path": big, "max_bytes": 262144}).rstrip()
                                for i in range(17)) + b"]\n"
        crowd = []
        for _ in range(64):
            try:
                s = connect()
                s.sendall(batch)
                s.shutdown(socket.SHUT_WR)
                crowd.append(s)
            except OSError:
                pass
        time.sleep(12.5)
        print(f"half-closed: {len(crowd)} clients, {len(batch)} bytes of batch each, 4.4 MB of answers never read")
        print("  " + ping_p99())
        agent = Agent()
        print(f"  agent behind sorvex-mcp: initialize {outcome(initialize(agent))}, "
              f"ping {outcome(agent.ask(request(1, 'ping')))}")
        agent.close()
        report_memory(start, "half-closed")
        for s in crowd:
            s.close()
    elif case == "quiet-agent":
        start = reset_peak()
        agent = Agent()
        first = outcome(initialize(agent))
        stop = threading.Event()
        def chatter(s):
            i = 0
            while not stop.is_set():
                try:
                    s.sendall(request(i, "ping"))
                    read_line(s, 60)
                except OSError:
                    return
                i += 1
                stop.wait(3)
        local = [connect() for _ in range(63)]
        threads = [threading.Thread(target=chatter, args=(s,)) for s in local]
        for thread in threads:
            thread.start()
        time.sleep(13)
        late = connect()
        late.sendall(request(1, "ping"))
        late_answer = read_line(late, 60)
        print("quiet-agent: quiet 13 s beside 63 clients pinging every 3 s, then one more client")
        print(f"  agent: initialize {first}; ping after the quiet {outcome(agent.ask(request(2, 'ping')))}")
        print(f"  the one more client: {outcome(late_answer)}")
        stop.set()
        for thread in threads:
            thread.join()
        agent.close()
        report_memory(start, "quiet-agent")
        for s in local + [late]:
            s.close()
print("absolute peak within the figure in every case" if not over else
      "absolute peak OVER the figure in: " + ", ".join(over))
PY


# Memory that climbs from case to case: what malloc_trim(0) gives back was the allocator's free
# memory kept for reuse; what stays is held by the host (or leaked). TRIM_CHECK=0 skips it.
if [ "${TRIM_CHECK:-1}" = 1 ] && command -v gdb >/dev/null; then
  rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$host_pid/status"; }
  # The host trims its own heap half a second after the last big answer goes: measured after it.
  sleep 1
  held=$(rss)
  gdb -p "$host_pid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
  echo "host memory after the cases: $held MiB; after malloc_trim(0): $(rss) MiB"
fi
