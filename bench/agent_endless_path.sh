#!/usr/bin/env bash
# How a path of a quarter of a million "sub/.." names (1.8 MB) fares, and what it costs the other
# clients: WALKERS clients (2) send read_text, list_panel and copy_files with such a path in a loop,
# with a folder hidden, while one more client times ping and a small read_text; each walker's
# answers are timed too. Needs a Release build of the test host:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=ON
#   ninja -C build/rel -j2 agent-test-host
#   bench/agent_endless_path.sh build/rel
# NAMES (250000), WALKERS (2) and PROBES (400) scale it.
set -euo pipefail
build=${1:?usage: agent_endless_path.sh path/to/build}
names=${NAMES:-250000}
walkers=${WALKERS:-2}
probes=${PROBES:-400}

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_host.sh"

mkdir -p "$work/left/sub" "$work/H"
printf 'plain\n' >"$work/left/plain.txt"
start_agent_host "$build" --hidden "$work/H"

PYTHONPATH="$here" python3 - "$work/mcp.sock" "$work/left" "$work/right" "$names" "$walkers" "$probes" <<'PY'
import json, multiprocessing, socket, sys, time
from agent_client import Client, percentiles, probe

sock_path, left, right, names, walkers, probes = sys.argv[1:]
names, walkers, probes = int(names), int(walkers), int(probes)
endless = left + "/sub/.." * names + "/plain.txt"

calls = [("read_text", {"path": endless}), ("list_panel", {"path": endless}),
         ("copy_files", {"paths": [endless], "destination": right})]

def walker(stop, times):
    client = Client(sock_path)
    while not stop.is_set():
        for name, arguments in calls:
            start = time.perf_counter()
            answer = client.call("tools/call", {"name": name, "arguments": arguments})
            times.append(time.perf_counter() - start)
            if not answer.get("result", {}).get("isError"):
                raise SystemExit(f"{name} of the endless path was not refused")

probe_client = Client(sock_path)
pings, reads = probe(probe_client, probes, {"path": left + "/plain.txt"})
print(f"alone:                ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")

manager = multiprocessing.Manager()
times = manager.list()
stop = multiprocessing.Event()
workers = [multiprocessing.Process(target=walker, args=(stop, times)) for _ in range(walkers)]
for worker in workers:
    worker.start()
time.sleep(1.0)
pings, reads = probe(probe_client, probes, {"path": left + "/plain.txt"})
stop.set()
for worker in workers:
    worker.join()
print(f"beside {walkers} walkers:     ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")
print(f"the endless path's refusal {percentiles(list(times))}")
PY
