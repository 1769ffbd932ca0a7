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

# Fills folder $1 with $2 files of mixed kinds, sizes from 0 to a few KiB.
make_files() {
  python3 - "$1" "$2" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
exts = ["txt", "jpg", "c", "mp3", "pdf", "", "tar.gz", "md"]
for i in range(count):
    ext = exts[i % len(exts)]
    name = f"File {i:06d}" + (f".{ext}" if ext else "")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"x" * (i % 4096))
PY
}

# CPU seconds (user and system, every thread) of one run of a command, its output dropped; what
# the interpreter's own start left in its children's account is not counted.
cpu() {
  python3 -c '
import resource, subprocess, sys
def spent():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
before = spent()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(spent() - before)' "$@"
}
