#!/usr/bin/env bash
# A crowd on the agent socket: one client sends 28 MiB request lines back to back (a ping whose
# params hold 14 M numbers), and DEAF clients (63) ask for 3 MiB read_text answers and never read
# them. A fresh client then times PROBES pings (400); printed: its wait to be admitted, the pings'
# percentiles, and the server's peak memory over its idle start beside the budget's figure.
# Needs a Release build of the test host:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_TESTS=ON
#   ninja -C build/rel -j2 agent-test-host
#   bench/agent_crowd.sh build/rel
set -euo pipefail
build=${1:?usage: agent_crowd.sh path/to/build}
deaf=${DEAF:-63}
probes=${PROBES:-400}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

source "$source_dir/bench/agent_host.sh"

head -c $((3 << 20)) /dev/zero | tr '\0' 'x' >"$work/big.txt"
start_agent_host "$build"

python3 - "$work/mcp.sock" "$work/big.txt" "$deaf" "$probes" "$host_pid" \
  "$source_dir/SorvexCore/Agent/MCPMemoryBudget.h" <<'PY'
import json, os, re, socket, sys, threading, time

sock_path, big, deaf, probes, host, budget_header = sys.argv[1:]
deaf, probes, host = int(deaf), int(probes), int(host)

def status_kb(key):
    with open(f"/proc/{host}/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return 0

def budget_mib():
    text = open(budget_header).read()
    pool = int(re.search(r"defaultPoolBytes = std::size_t\{(\d+)\} << 20", text).group(1))
    floor = int(re.search(r"floorBytes = std::size_t\{(\d+)\} << 20", text).group(1))
    return pool, floor

def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    return s

idle_kb = status_kb("VmRSS:")
stop = threading.Event()

def sender():
    s = connect()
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
for thread in threads:
    thread.join()

samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
pool, floor = budget_mib()
peak_kb = status_kb("VmHWM:")
print(f"fresh client admitted after {admitted:.2f} s ({refusals} busy refusals)")
print(f"ping beside the crowd: p50 {pick(0.5):.2f} ms  p99 {pick(0.99):.2f} ms  max {samples[-1] * 1000:.2f} ms")
print(f"server memory: idle {idle_kb / 1024:.0f} MiB, peak {peak_kb / 1024:.0f} MiB, "
      f"growth {(peak_kb - idle_kb) / 1024:.0f} MiB; budget {pool} MiB pool + 64 x {floor} MiB floors "
      f"= {pool + 64 * floor} MiB")
PY
