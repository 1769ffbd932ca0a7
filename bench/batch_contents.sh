#!/usr/bin/env bash
# Times bench/batch_contents_harness (a batch context's sorted listing) against `ls -1` in the
# same locale on a folder of 100,000 entries. Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target batch_contents_harness
#   bench/batch_contents.sh build/rel/bench/batch_contents_harness [COUNT]
set -euo pipefail
harness=${1:?usage: batch_contents.sh path/to/batch_contents_harness [count]}
count=${2:-100000}
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/files
mkdir "$folder"
python3 - "$folder" "$count" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
words = ["Photo", "report", "Übersicht", "notes", "IMG", "café", "Zeta", "alpha"]
exts = ["jpg", "txt", "pdf", "", "tar.gz"]
for i in range(count):
    ext = exts[i % len(exts)]
    name = f"{words[i % len(words)]} {i}" + (f".{ext}" if ext else "")
    if i % 50 == 0:
        os.mkdir(os.path.join(folder, name))
    else:
        open(os.path.join(folder, name), "wb").close()
PY
sync

source "$(dirname "$0")/timing.sh"

echo "folder: $count entries, LC_ALL=${LC_ALL:-} LANG=${LANG:-}"
t_ours=$(best "$harness" "$folder")
t_ls=$(best ls -1 "$folder")
printf '%-28s %8.3f s\n' "batch_contents_harness" "$t_ours" "ls -1" "$t_ls"
python3 -c "print(f'ratio contents(of:) / ls -1:  {$t_ours/$t_ls:.2f}')"
