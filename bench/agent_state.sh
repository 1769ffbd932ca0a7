#!/usr/bin/env bash
# Times resources/read of sorvex://state through sorvex-mcp to the test host (2,000 entries in each
# panel) against `jq -c .` on the same JSON text, per call.
# Needs a Release build of the programs and the test host:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON
#   ninja -C build/rel -j2 sorvex-mcp agent-test-host
#   bench/agent_state.sh build/rel
# CALLS (200) and RUNS (5) scale it.
set -euo pipefail
build=${1:?usage: agent_state.sh path/to/build}
calls=${CALLS:-200}
runs=${RUNS:-5}
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)"; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_host.sh"

python3 - "$work" <<'PY'
import os, sys
for side in ("left", "right"):
    folder = os.path.join(sys.argv[1], side)
    os.makedirs(folder, exist_ok=True)
    for i in range(2000):
        with open(os.path.join(folder, f"file-{i:04}.txt"), "w") as out:
            out.write("x" * (i % 7))
PY

start_agent_host "$build"

python3 - "$build/bin/sorvex-mcp" "$work/mcp.sock" "$calls" "$runs" "$work/state.json" <<'PY'
import json, os, subprocess, sys, time
relay, socket, calls, runs, state_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
env = dict(os.environ, SORVEX_MCP_SOCKET=socket, SORVEX_MCP_NO_LAUNCH="1")
client = subprocess.Popen([relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

def ask(message):
    client.stdin.write((json.dumps(message) + "\n").encode())
    client.stdin.flush()
    return client.stdout.readline()

ask({"jsonrpc": "2.0", "id": 0, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
client.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
read = {"jsonrpc": "2.0", "id": 1, "method": "resources/read", "params": {"uri": "sorvex://state"}}
answer = json.loads(ask(read))
text = answer["result"]["contents"][0]["text"]
state = json.loads(text)
assert len(state["left"]["entries"]) == 2000 and len(state["right"]["entries"]) == 2000, "2,000 entries a panel"
with open(state_file, "w") as out:
    out.write(text)

best = None
for _ in range(runs):
    start = time.perf_counter()
    for _ in range(calls):
        ask(read)
    elapsed = (time.perf_counter() - start) / calls
    best = elapsed if best is None else min(best, elapsed)
client.stdin.close()
client.wait()

jq_best = None
for _ in range(runs):
    start = time.perf_counter()
    for _ in range(max(calls // 10, 10)):
        subprocess.run(["jq", "-c", "."], stdin=open(state_file, "rb"), stdout=subprocess.DEVNULL, check=True)
    elapsed = (time.perf_counter() - start) / max(calls // 10, 10)
    jq_best = elapsed if jq_best is None else min(jq_best, elapsed)

print(f"state JSON: {len(text.encode())} bytes")
print(f"resources/read sorvex://state: {best * 1000:.2f} ms a call (best of {runs} x {calls})")
print(f"jq -c . on the same text:      {jq_best * 1000:.2f} ms a call")
print(f"ratio: {best / jq_best:.2f}x jq")
PY
