#!/usr/bin/env bash
# Times a panel opening a folder of 100,000 files (bench/panel_harness: first visible entries and
# the sorted complete list) against `ls -l` on the same folder, warm cache, best of five each.
# Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON
#   ninja -C build/rel panel_harness
#   bench/panel_listing.sh build/rel/bench/panel_harness [COUNT]
set -euo pipefail
harness=${1:?usage: panel_listing.sh path/to/panel_harness [count]}
count=${2:-100000}
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/files
mkdir "$folder"
source "$(dirname "$0")/timing.sh"
make_files "$folder" "$count"
sync

"$harness" "$folder" >/dev/null  # warms the cache
t_ls=$(best ls -l "$folder")
best_first=""
best_complete=""
for _ in $(seq "$runs"); do
  read -r first complete < <("$harness" "$folder" | awk '{print $2, $5}')
  best_first=$(python3 -c "b='$best_first'; print(min($first, float(b)) if b else $first)")
  best_complete=$(python3 -c "b='$best_complete'; print(min($complete, float(b)) if b else $complete)")
done

echo "folder: $count files"
python3 - "$t_ls" "$best_first" "$best_complete" <<'PY'
import sys
ls, first, complete = float(sys.argv[1]) * 1000, float(sys.argv[2]), float(sys.argv[3])
print(f"ls -l                      {ls:9.1f} ms")
print(f"panel first entries        {first:9.1f} ms   ratio {first / ls:.2f} (target <= 0.25)")
print(f"panel sorted complete list {complete:9.1f} ms   ratio {complete / ls:.2f} (target <= 1.2)")
PY
