#!/usr/bin/env bash
# Times bench/transfer_harness (one request through a TransferQueue) against cp and mv on the
# same data: a 1 GiB file and 10,000 small files in 100 folders, copied within one file system
# (against `cp --preserve=mode,timestamps,xattr`, which does our work, and plain `cp`), moved
# to a second file system (against `mv`), and moved from it onto this one, where a move makes its
# copies durable before their sources go (against `mv`, which does not, and `mv` then `sync -f`,
# which does). Cache warm, best of five. Needs a Release build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target transfer_harness
#   bench/transfer.sh build/rel/bench/transfer_harness [MiB] [files]
# The second file system is a tmpfs mounted in a private mount namespace (root), else /dev/shm.
set -euo pipefail
harness=$(realpath "${1:?usage: transfer.sh path/to/transfer_harness [MiB] [files]}")
mib=${2:-1024}
files=${3:-10000}
runs=${RUNS:-5}

if [ -z "${SORVEX_BENCH_SECOND_FS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  second=$(mktemp -d)
  trap 'rmdir "$second" 2>/dev/null || true' EXIT
  size=$(( mib * 2 + 256 ))
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size='"$size"'m sorvex-bench "$1" && SORVEX_BENCH_SECOND_FS="$1" exec "$0" "$2" "$3" "$4"' \
    "$0" "$second" "$harness" "$mib" "$files"
fi
second_root=${SORVEX_BENCH_SECOND_FS:-/dev/shm}

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvex-transfer.XXXXXX")
far=$(mktemp -d "$second_root/sorvex-transfer.XXXXXX")
trap 'rm -rf "$work" "$far"' EXIT
mkdir -p "$work/src/tree" "$work/dst"
head -c "$((mib << 20))" /dev/urandom > "$work/src/big.bin"
per=$(( files / 100 ))
for d in $(seq 100); do
  mkdir "$work/src/tree/d$d"
  for f in $(seq "$per"); do head -c $(( (f * 37 + d * 101) % 8192 + 1 )) /dev/urandom > "$work/src/tree/d$d/f$f"; done
done
cat "$work/src/big.bin" > /dev/null

declare -A best
# Times "$@" after running the reset command $reset; keeps the best per name.
timed() {
  local name=$1 reset=$2
  shift 2
  eval "$reset"
  sync
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  local t=$(( end - start ))
  if [ -z "${best[$name]:-}" ] || [ "$t" -lt "${best[$name]}" ]; then best[$name]=$t; fi
}
# Every tool reads a source just read: the moves stage theirs by copying, which can push the
# copies' sources out of a tight page cache.
warm='cat "$work/src/big.bin" > /dev/null && find "$work/src/tree" -type f -exec cat {} + > /dev/null'
clear_dst='rm -rf "$work/dst"/* "$far"/* && '"$warm"
# A move needs its source back each run: made by cp before the clock starts.
stage='rm -rf "$work/dst"/* "$far"/* "$work/m" && cp -a "$work/src" "$work/m"'
# The same on the second file system, for the moves onto this one.
stage_far='rm -rf "$work/dst"/* "$far"/* && cp -a "$work/src" "$far/m"'
# mv with what makes its result durable, as ours does.
mv_synced() { mv "$@" && sync -f "${@: -1}"; }

for _ in $(seq "$runs"); do
  timed "ours copy file" "$clear_dst" "$harness" copy "$work/dst" "$work/src/big.bin"
  timed "cp --preserve file" "$clear_dst" cp --preserve=mode,timestamps,xattr "$work/src/big.bin" "$work/dst/"
  timed "cp file" "$clear_dst" cp "$work/src/big.bin" "$work/dst/"
  timed "ours copy tree" "$clear_dst" "$harness" copy "$work/dst" "$work/src/tree"
  timed "cp -r --preserve tree" "$clear_dst" cp -r --preserve=mode,timestamps,xattr "$work/src/tree" "$work/dst/"
  timed "cp -r tree" "$clear_dst" cp -r "$work/src/tree" "$work/dst/"
  timed "ours move file" "$stage" "$harness" move "$far" "$work/m/big.bin"
  timed "mv file" "$stage" mv "$work/m/big.bin" "$far/"
  timed "ours move tree" "$stage" "$harness" move "$far" "$work/m/tree"
  timed "mv tree" "$stage" mv "$work/m/tree" "$far/"
  timed "ours move file in" "$stage_far" "$harness" move "$work/dst" "$far/m/big.bin"
  timed "mv file in" "$stage_far" mv "$far/m/big.bin" "$work/dst/"
  timed "mv+sync file in" "$stage_far" mv_synced "$far/m/big.bin" "$work/dst/"
  timed "ours move tree in" "$stage_far" "$harness" move "$work/dst" "$far/m/tree"
  timed "mv tree in" "$stage_far" mv "$far/m/tree" "$work/dst/"
  timed "mv+sync tree in" "$stage_far" mv_synced "$far/m/tree" "$work/dst/"
done

echo "data: $mib MiB file; $files files in 100 folders; second file system: $(stat -f -c %T "$far"); best of $runs"
for name in "ours copy file" "cp --preserve file" "cp file" "ours copy tree" "cp -r --preserve tree" "cp -r tree" \
            "ours move file" "mv file" "ours move tree" "mv tree" \
            "ours move file in" "mv file in" "mv+sync file in" "ours move tree in" "mv tree in" "mv+sync tree in"; do
  python3 -c "print(f'{\"$name\":<24} {${best[$name]}/1e9:8.3f} s')"
done
ratio() { python3 -c "print(f'ratio $1 / $2: {${best[$2]}/${best[$1]}:.2f}x the speed')"; }
ratio "ours copy file" "cp --preserve file"
ratio "ours copy file" "cp file"
ratio "ours copy tree" "cp -r --preserve tree"
ratio "ours copy tree" "cp -r tree"
ratio "ours move file" "mv file"
ratio "ours move tree" "mv tree"
echo "moves onto $(stat -f -c %T "$work"), each made durable before its sources go:"
ratio "ours move file in" "mv file in"
ratio "ours move file in" "mv+sync file in"
ratio "ours move tree in" "mv tree in"
ratio "ours move tree in" "mv+sync tree in"
