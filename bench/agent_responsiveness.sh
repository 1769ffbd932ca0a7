#!/usr/bin/env bash
# How fresh requests fare beside big listings on the agent socket: LISTERS clients (7) call
# list_panel on a 100,000-entry folder in a loop while one more client times ping and a 64 KiB
# read_text; then the server's memory before, during and after (idle again).
# Needs a Release build of the test host:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=ON
#   ninja -C build/rel -j2 agent-test-host
#   bench/agent_responsiveness.sh build/rel
# ENTRIES (100000), LISTERS (7), PROBES (400) and IDLE (5 seconds) scale it.
set -euo pipefail
build=${1:?usage: agent_responsiveness.sh path/to/build}
entries=${ENTRIES:-100000}
listers=${LISTERS:-7}
probes=${PROBES:-400}
idle=${IDLE:-5}

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_host.sh"

mkdir -p "$work/many"
python3 - "$work/many" "$entries" "$work/text.txt" <<'PY'
import os, sys
root, count, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    open(os.path.join(root, f"file-{i:06d}.txt"), "wb").close()
with open(text, "wb") as out:
    out.write((b"alpha beta gamma delta epsilon zeta\n" * 8192)[:1 << 20])
PY

start_agent_host "$build"

PYTHONPATH="$here" python3 - "$work/mcp.sock" "$work/many" "$work/text.txt" "$listers" "$probes" "$idle" "$host_pid" <<'PY'
import json, multiprocessing, os, socket, sys, time
from agent_client import Client, percentiles, probe

sock_path, folder, text, listers, probes, idle, host = sys.argv[1:]
listers, probes, idle, host = int(listers), int(probes), float(idle), int(host)

def tool(client, name, arguments):
    answer = client.call("tools/call", {"name": name, "arguments": arguments})
    if answer.get("result", {}).get("isError"):
        raise SystemExit(f"{name} failed: {answer}")
    return answer

def lister(stop):
    # Reads each answer's line without parsing it: the clients' own work should not load the machine.
    client = Client(sock_path)
    request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                          "params": {"name": "list_panel",
                                     "arguments": {"path": folder, "max_entries": 2000}}}).encode() + b"\n"
    while not stop.is_set():
        client.s.sendall(request)
        while b"\n" not in client.buf:
            chunk = client.s.recv(1 << 20)
            if not chunk:
                raise SystemExit("the server closed the connection")
            client.buf += chunk
        client.buf = client.buf[client.buf.index(b"\n") + 1:]

def rss_mb():
    with open(f"/proc/{host}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

probe_client = Client(sock_path)
idle_rss = rss_mb()
pings, reads = probe(probe_client, probes, {"path": text, "max_bytes": 65536})
print(f"alone:                ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")

stop = multiprocessing.Event()
workers = [multiprocessing.Process(target=lister, args=(stop,)) for _ in range(listers)]
for worker in workers:
    worker.start()
time.sleep(1.0)
pings, reads = probe(probe_client, probes, {"path": text, "max_bytes": 65536})
busy_rss = rss_mb()
stop.set()
for worker in workers:
    worker.join()
print(f"beside {listers} listings:   ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")
time.sleep(idle)
print(f"server memory (RSS): idle {idle_rss:.0f} MB, during the listings {busy_rss:.0f} MB, "
      f"{idle:.0f} s after them {rss_mb():.0f} MB")
PY
