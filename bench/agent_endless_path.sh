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
from agent_client import Client

sock_path, left, right, names, walkers, probes = sys.argv[1:]
names, walkers, probes = int(names), int(walkers), int(probes)
endless = left + "/sub/.." * names + "/plain.txt"

def percentiles(samples):
    samples = sorted(samples)
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    return f"p50 {pick(0.50):7.2f} ms  p90 {pick(0.90):7.2f} ms  p99 {pick(0.99):7.2f} ms  max {samples[-1] * 1000:7.2f} ms"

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

def probe(client, rounds):
    pings, reads = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        client.call("ping")
        pings.append(time.perf_counter() - start)
        start = time.perf_counter()
        client.call("tools/call", {"name": "read_text", "arguments": {"path": left + "/plain.txt"}})
        reads.append(time.perf_counter() - start)
    return pings, reads

probe_client = Client(sock_path)
pings, reads = probe(probe_client, probes)
print(f"alone:                ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")

manager = multiprocessing.Manager()
times = manager.list()
stop = multiprocessing.Event()
workers = [multiprocessing.Process(target=walker, args=(stop, times)) for _ in range(walkers)]
for worker in workers:
    worker.start()
time.sleep(1.0)
pings, reads = probe(probe_client, probes)
stop.set()
for worker in workers:
    worker.join()
print(f"beside {walkers} walkers:     ping {percentiles(pings)}")
print(f"                 read_text {percentiles(reads)}")
print(f"the endless path's refusal {percentiles(list(times))}")
PY
