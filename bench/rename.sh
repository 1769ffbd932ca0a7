#!/usr/bin/env bash
# Times bench/rename_harness (a rule list previewed and carried out) on a folder of 100,000 files
# against the same renames by a shell loop of `mv -n` and a Python loop of os.rename: once in one
# phase ("x_" before every name) and once in two (a cycle: each file takes the next one's name,
# which the peers do as the same 2n renames through temporary names). The folder is made anew
# before every run, outside the clock. Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target rename_harness
#   bench/rename.sh build/rel/bench/rename_harness [COUNT]
# RUNS (default 5) runs each; the mv loops, a process per file, run MV_RUNS times (default 1) on
# MV_COUNT files (default COUNT), their time scaled to COUNT files.
set -euo pipefail
harness=$(realpath "${1:?usage: rename.sh path/to/rename_harness [count]}")
count=${2:-100000}
runs=${RUNS:-5}
mv_runs=${MV_RUNS:-1}
mv_count=${MV_COUNT:-$count}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/files

# The Python loops print their own time ("run"), the interpreter's start left out.
python_prefix='
import os, sys, time
os.chdir(sys.argv[1])
start = time.monotonic()
for f in os.listdir("."):
    os.rename(f, "x_" + f)
print(f"run {time.monotonic() - start:.3f} s", file=sys.stderr)
'
python_cycle='
import os, sys, time
os.chdir(sys.argv[1])
start = time.monotonic()
names = sorted(os.listdir("."))
temporary = [f".tmp-{i}" for i in range(len(names))]
for name, hidden in zip(names, temporary):
    os.rename(name, hidden)
for i, hidden in enumerate(temporary):
    os.rename(hidden, names[(i + 1) % len(names)])
print(f"run {time.monotonic() - start:.3f} s", file=sys.stderr)
'
mv_prefix='cd "$0" && for f in *; do mv -n -- "$f" "x_$f"; done'
mv_cycle='cd "$0" && set -- * && n=$# && i=0 && for f; do mv -n -- "$f" ".tmp-$i"; i=$((i + 1)); done &&
  i=0 && for f; do mv -n -- ".tmp-$i" "$(printf "f%06d" $(( (i + 1) % n )))"; i=$((i + 1)); done'

declare -A best
# timed NAME KIND(prefix|cycle) RUNS FILES COMMAND...: the folder made anew with FILES files, then
# the command timed; the best time is kept, scaled to COUNT files.
timed() {
  local name=$1 kind=$2 times=$3 files=$4
  shift 4
  for _ in $(seq "$times"); do
    rm -rf "$folder"
    "$harness" make "$kind" "$folder" "$files"
    sync
    local start end
    start=$(date +%s%N)
    "$@" 2>>"$work/$name.log" >/dev/null
    end=$(date +%s%N)
    local t=$(( (end - start) * count / files ))
    if [ -z "${best[$name]:-}" ] || [ "$t" -lt "${best[$name]}" ]; then best[$name]=$t; fi
    [ "$(ls -A "$folder" | wc -l)" -eq "$files" ] || { echo "$name lost files" >&2; exit 1; }
  done
}

timed "ours prefix" prefix "$runs" "$count" "$harness" prefix "$folder"
timed "python prefix" prefix "$runs" "$count" python3 -c "$python_prefix" "$folder"
timed "mv prefix" prefix "$mv_runs" "$mv_count" bash -c "$mv_prefix" "$folder"
timed "ours cycle" cycle "$runs" "$count" "$harness" cycle "$folder"
[ "$(cat "$folder/f000000")" = "$(printf 'f%06d' $((count - 1)))" ] || { echo "cycle went wrong" >&2; exit 1; }
timed "python cycle" cycle "$runs" "$count" python3 -c "$python_cycle" "$folder"
timed "mv cycle" cycle "$mv_runs" "$mv_count" bash -c "$mv_cycle" "$folder"

# The programs' own split: the best preview and the best run among their runs.
split() { sed -n "s/^$3 \([0-9.]*\) s.*/\1/p" "$work/$1 $2.log" | sort -n | head -1; }
echo "folder: $count files on $(stat -f -c %T "$work"); best of $runs (mv: $mv_runs on $mv_count files, scaled)"
for name in "ours prefix" "python prefix" "mv prefix" "ours cycle" "python cycle" "mv cycle"; do
  python3 -c "print(f'{\"$name\":<16} {${best[$name]}/1e9:8.3f} s')"
done
for kind in prefix cycle; do
  ours=$(split ours "$kind" run)
  loop=$(split python "$kind" run)
  echo "ours $kind: preview $(split ours "$kind" preview) s, carrying out $ours s; the Python loop $loop s"
  python3 -c "print(f'ratio ours $kind carrying out / Python loop: {$ours/$loop:.2f}')"
  for peer in python mv; do
    python3 -c "print(f'ratio ours $kind / $peer $kind (whole programs): {${best[ours $kind]}/${best[$peer $kind]}:.4f}')"
  done
done
