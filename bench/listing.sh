#!/usr/bin/env bash
# Times bench/list_harness against the floor of a listing (bench/listing_floor: getdents64 and one
# statx per entry), rounds interleaved, then against `ls -lU` and `find -printf` on a folder of
# 100,000 files, and its folder sizes against `du -sb`. Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target list_harness listing_floor
#   bench/listing.sh build/rel/bench/list_harness [COUNT]
set -euo pipefail
harness=${1:?usage: listing.sh path/to/list_harness [count]}
count=${2:-100000}
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/files
mkdir "$folder"
source "$(dirname "$0")/timing.sh"
make_files "$folder" "$count"
python3 - "$folder" "$count" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count // 100):
    os.makedirs(os.path.join(folder, f"dir-{i:04d}", "inner"))
PY
sync

echo "folder: $count files + $((count / 100)) folders"
floor=$(dirname "$harness")/listing_floor
"$harness" "$folder" >/dev/null  # a warm page and inode cache for both
t_ours=""
t_floor=""
for _ in $(seq "$runs"); do
  o=$(runs=1 best "$harness" "$folder")
  f=$(runs=1 best "$floor" "$folder")
  t_ours=$(python3 -c "print(min($o, float('${t_ours:-inf}')))")
  t_floor=$(python3 -c "print(min($f, float('${t_floor:-inf}')))")
done
printf '%-28s %8.3f s\n' "listing floor" "$t_floor"
python3 -c "print(f'ratio list_harness / floor:    {$t_ours/$t_floor:.2f}  (best of $runs, interleaved)')"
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
