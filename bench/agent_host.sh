# Sourced by the benchmarks of the agent socket: a work folder ($work, HOME for the run) with the
# panels' folders $work/left and $work/right, removed with the test host when the script ends.
work=$(mktemp -d)
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/left" "$work/right"
export HOME="$work"

# Starts the test host of build $1 (the real MCP server over the test host) on $work/mcp.sock, with
# the host's further arguments after it, and returns once it is ready; the script ends when it does
# not start within 10 seconds.
start_agent_host() {
  "$1/bin/agent-test-host" --socket "$work/mcp.sock" --left "$work/left" --right "$work/right" "${@:2}" \
    >"$work/host.out" &
  host_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/host.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the test host did not start" >&2
  exit 1
}
