#!/usr/bin/env bash
# Times agent tool calls through the whole socket road (bench/agent_tools_harness -> sorvex-mcp ->
# agent-test-host, the real MCP server over the test host) against the standard tools:
#   list_panel "path" on a 100,000-entry folder (max_entries 2000)  vs  ls -l on it;
#   read_text walking a 64 MiB text file (262,144 bytes a call)    vs  jq -Rs '{text: .}' on it.
# Needs a Release build with benchmarks and tests (agent-test-host is a test program):
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON
#   ninja -C build/rel -j2 agent_tools_harness sorvex-mcp agent-test-host
#   bench/agent_tools.sh build/rel
# ENTRIES (100000), MEBIBYTES (64) and RUNS (5) scale it down for a quick look.
set -euo pipefail
build=${1:?usage: agent_tools.sh path/to/build}
entries=${ENTRIES:-100000}
mebibytes=${MEBIBYTES:-64}
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/timing.sh"

if ! command -v jq >/dev/null; then
  echo "Installing: jq"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends jq
fi

source "$here/agent_host.sh"

mkdir -p "$work/many"
python3 - "$work/many" "$entries" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    open(os.path.join(root, f"file-{i:06d}.txt"), "wb").close()
PY
python3 - "$work/big.txt" "$mebibytes" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(21)
words = "alpha beta gamma delta epsilon zeta theta iota kappa lambda sigma omega".split()
line_pool = [" ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + "\n" for _ in range(4096)]
block = "".join(line_pool).encode()
with open(path, "wb") as out:
    written = 0
    while written < size:
        piece = block[: size - written]
        out.write(piece)
        written += len(piece)
PY

export SORVEX_MCP_SOCKET="$work/mcp.sock" SORVEX_MCP_NO_LAUNCH=1
start_agent_host "$build"

harness=("$build/bench/agent_tools_harness" "$build/bin/sorvex-mcp")
list_calls=$("${harness[@]}" list "$work/many" 2>&1 >/dev/null)
read_calls=$("${harness[@]}" read "$work/big.txt" 2>&1 >/dev/null)

list_time=$(best "${harness[@]}" list "$work/many")
ls_time=$(best ls -l "$work/many")
read_time=$(best "${harness[@]}" read "$work/big.txt")
jq_time=$(best jq -Rs '{text: .}' "$work/big.txt")

python3 - "$entries" "$list_calls" "$list_time" "$ls_time" "$mebibytes" "$read_calls" "$read_time" "$jq_time" <<'PY'
import sys
entries, list_calls, list_time, ls_time, mib, read_calls, read_time, jq_time = sys.argv[1:]
list_calls, read_calls = int(list_calls), int(read_calls)
list_time, ls_time, read_time, jq_time = map(float, (list_time, ls_time, read_time, jq_time))
print(f"list_panel {entries} entries: {list_time*1000:.1f} ms ({list_calls} call, {list_time/list_calls*1000:.1f} ms a call); "
      f"ls -l {ls_time*1000:.1f} ms; ratio {list_time/ls_time:.2f}")
print(f"read_text {mib} MiB: {read_time*1000:.1f} ms ({read_calls} calls, {read_time/read_calls*1000:.2f} ms a call); "
      f"jq -Rs {jq_time*1000:.1f} ms; ratio {read_time/jq_time:.2f}")
PY
