#!/usr/bin/env bash
# Times bench/list_harness against the floor of a listing (bench/listing_floor: getdents64 and one
# statx per entry), wall time and CPU, rounds interleaved, at 10,000, 100,000 and 1,000,000 files;
# then, at COUNT files, against `ls -lU` and `find -printf`, and its folder sizes against `du -sb`. Needs a
# Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target list_harness listing_floor
#   bench/listing.sh build/rel/bench/list_harness [COUNT]
# SIZES ("10000 100000 1000000") and RUNS (5) scale it.
set -euo pipefail
harness=${1:?usage: listing.sh path/to/list_harness [count]}
count=${2:-100000}
runs=${RUNS:-5}
sizes=${SIZES:-10000 100000 1000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/timing.sh"
floor=$(dirname "$harness")/listing_floor

# A folder of $2 files of sizes 0..4095 and $2/100 folders, each with a folder inside.
fill() {
  mkdir "$1"
  make_files "$1" "$2"
  python3 - "$1" "$2" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count // 100):
    os.makedirs(os.path.join(folder, f"dir-{i:04d}", "inner"))
PY
  sync
}

# Best of $runs, ours and the floor interleaved; prints the ratio and leaves our time in t_ours.
# Then the CPU (user and system) of as many rounds, interleaved: the median ratio and its spread.
ratio_to_floor() {
  local folder=$1 o f
  t_ours=""
  local t_floor=""
  "$harness" "$folder" >/dev/null  # a warm page and inode cache for both
  for _ in $(seq "$runs"); do
    o=$(runs=1 best "$harness" "$folder")
    f=$(runs=1 best "$floor" "$folder")
    t_ours=$(python3 -c "print(min($o, float('${t_ours:-inf}')))")
    t_floor=$(python3 -c "print(min($f, float('${t_floor:-inf}')))")
  done
  python3 -c "print(f'{$2:>9,} files  floor {$t_floor:8.4f} s  ours {$t_ours:8.4f} s  ratio {$t_ours/$t_floor:.2f}  (best of $runs, interleaved)')"
  local cpus=""
  for _ in $(seq "$runs"); do
    cpus="$cpus $(cpu "$harness" "$folder"),$(cpu "$floor" "$folder")"
  done
  python3 - "$2" $cpus <<'PY'
import statistics, sys
pairs = [tuple(map(float, pair.split(","))) for pair in sys.argv[2:]]
ratios = sorted(ours / floor for ours, floor in pairs)
ours = statistics.median(p[0] for p in pairs)
floor = statistics.median(p[1] for p in pairs)
print(f"{int(sys.argv[1]):>9,} files  CPU floor {floor:8.4f} s  ours {ours:8.4f} s  ratio median {statistics.median(ratios):.2f}"
      f"  ({ratios[0]:.2f}-{ratios[-1]:.2f}, {len(ratios)} rounds interleaved)")
PY
}

echo "list_harness / listing floor:"
for size in $sizes; do
  fill "$work/files-$size" "$size"
  ratio_to_floor "$work/files-$size" "$size"
  if [ "$size" = "$count" ]; then t_count=$t_ours; else rm -rf "$work/files-$size"; fi
done

folder=$work/files-$count
[ -d "$folder" ] || { fill "$folder" "$count"; ratio_to_floor "$folder" "$count"; t_count=$t_ours; }
t_ours=$t_count
echo
echo "folder: $count files + $((count / 100)) folders"
t_ls=$(best ls -lU "$folder")
t_find=$(best find "$folder" -maxdepth 1 -printf '%s %T@ %m %u\n')
t_sizes=$(best "$harness" --sizes "$folder")
t_du=$(best du -sb "$folder")

printf '%-28s %8.3f s\n' "list_harness" "$t_ours" "ls -lU" "$t_ls" "find -printf" "$t_find"
python3 -c "print(f'ratio list_harness / ls -lU:   {$t_ours/$t_ls:.2f}'); print(f'ratio list_harness / find:     {$t_ours/$t_find:.2f}')"
for _ in 1 2 3; do "$harness" --first-chunk "$folder" 2>&1 >/dev/null; done | sort -t' ' -k3 -n | head -1 | sed 's/^/best /'
printf '%-28s %8.3f s\n' "list_harness --sizes" "$t_sizes" "du -sb" "$t_du"
python3 -c "print(f'ratio sizes / du -sb:          {$t_sizes/$t_du:.2f}')"
echo "check: ours $("$harness" --sizes "$folder") / du -sb $(du -sb "$folder" | cut -f1) (du counts folder sizes too)"
