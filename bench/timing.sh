# Sourced by the timing scripts of bench/.

# Best of $runs wall-clock seconds of a command, its output dropped; the page cache is warm after
# the first run.
best() {
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "import sys; t=$end-$start; b='$best'; print(min(t, float(b)) if b else t)")
  done
  echo "$best"
}
