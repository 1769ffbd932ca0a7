#!/usr/bin/env bash
# Times bench/transfer_harness (one request through a TransferQueue) against cp and mv on the
# same data: a 1 GiB file and 10,000 small files in 100 folders, copied within one file system
# (against `cp --preserve=mode,timestamps,xattr`, which does our work, and plain `cp`), moved
# to a second file system (against `mv`), and moved from it onto this one, where a move makes its
# copies durable before their sources go (against `mv`, which does not, and `mv` then `sync -f`,
# which does). Two more trees are moved both ways, durable onto this one: a bushy one (BUSHY files,
# 10,000 by default, five to a folder) and a wide one (WIDE files, 50,000 by default, in 100
# folders); a flush per folder shows most in the first, the cost per file in the second. This file
# system is ext4: where the temporary folder is not, an ext4 image is made and mounted (root).
# With root, exfat-fuse and exfatprogs (scripts/setup-test-deps), the tree is also
# moved onto and from an exFAT image mounted through FUSE, as a desktop mounts a stick (against
# `mv`). Cache warm, best of five. Needs a Release build:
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
  size=$(( mib * 2 + 1536 ))
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size='"$size"'m sorvex-bench "$1" && SORVEX_BENCH_SECOND_FS="$1" exec "$0" "$2" "$3" "$4"' \
    "$0" "$second" "$harness" "$mib" "$files"
fi
second_root=${SORVEX_BENCH_SECOND_FS:-/dev/shm}

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvex-transfer.XXXXXX")
far=$(mktemp -d "$second_root/sorvex-transfer.XXXXXX")
stick="" loop=""
cleanup() {
  if [ -n "$stick" ]; then umount "$stick" 2>/dev/null || umount -l "$stick" 2>/dev/null || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work" "$far"
}
trap cleanup EXIT
if [ "$(findmnt -n -o FSTYPE -T "$work")" != ext4 ] && [ "$(id -u)" -eq 0 ]; then
  # Mounted in the private mount namespace above, and let go with it; the loop keeps the image.
  image="${EXT4_IMAGE_DIR:-/var/tmp}/sorvex-ext4.$$.img"
  truncate -s "$(( mib * 4 + 4096 ))M" "$image"
  mkfs.ext4 -q -F "$image" && mount -o loop "$image" "$work"
  rm -f "$image"
fi
mkdir -p "$work/src/tree" "$work/dst"
head -c "$((mib << 20))" /dev/urandom > "$work/src/big.bin"
per=$(( files / 100 ))
for d in $(seq 100); do
  mkdir "$work/src/tree/d$d"
  for f in $(seq "$per"); do head -c $(( (f * 37 + d * 101) % 8192 + 1 )) /dev/urandom > "$work/src/tree/d$d/f$f"; done
done
cat "$work/src/big.bin" > /dev/null
# The bushy and wide trees: sizes as above, written by one process.
bushy=${BUSHY:-10000} wide=${WIDE:-50000}
python3 - "$work/src" "$bushy" "$wide" <<'PY'
import os, sys
root, bushy, wide = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for name, folders, count in (("bushy", bushy // 5, bushy), ("wide", 100, wide)):
    for n in range(count):
        folder = os.path.join(root, name, f"d{n % folders}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{n}"), "wb") as file:
            file.write(os.urandom((n * 37) % 8192 + 1))
PY

# The exFAT stick: an image on a loop device (exfat-fuse mounts a block device only as root).
if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/mount.exfat-fuse ] && [ -x /usr/sbin/mkfs.exfat ]; then
  truncate -s "$(( files * 64 / 1024 + 256 ))M" "$work/stick.img"
  if mkfs.exfat "$work/stick.img" > /dev/null && loop=$(losetup -f --show "$work/stick.img"); then
    mkdir "$work/stick"
    if mount.exfat-fuse "$loop" "$work/stick" 2> /dev/null; then stick="$work/stick"; fi
  fi
fi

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
# The big trees are moved without the copies of the others in the stage.
stage_tree() { rm -rf "$work/dst"/* "$far"/* "$work/m" && mkdir "$work/m" && cp -a "$work/src/$1" "$work/m/"; }
stage_tree_far() { rm -rf "$work/dst"/* "$far"/* && mkdir -p "$far/m" && cp -a "$work/src/$1" "$far/m/"; }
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
  for t in bushy wide; do
    timed "ours move $t" "stage_tree $t" "$harness" move "$far" "$work/m/$t"
    timed "mv $t" "stage_tree $t" mv "$work/m/$t" "$far/"
    timed "ours move $t in" "stage_tree_far $t" "$harness" move "$work/dst" "$far/m/$t"
    timed "mv $t in" "stage_tree_far $t" mv "$far/m/$t" "$work/dst/"
    timed "mv+sync $t in" "stage_tree_far $t" mv_synced "$far/m/$t" "$work/dst/"
  done
  if [ -n "$stick" ]; then
    onto='rm -rf "$stick"/* && '"$stage"
    from='rm -rf "$work/dst"/* "$stick"/* && cp -r "$work/src/tree" "$stick/tree"'
    timed "ours move tree to exfat" "$onto" "$harness" move "$stick" "$work/m/tree"
    timed "mv tree to exfat" "$onto" mv "$work/m/tree" "$stick/"
    timed "ours move tree from exfat" "$from" "$harness" move "$work/dst" "$stick/tree"
    timed "mv tree from exfat" "$from" mv "$stick/tree" "$work/dst/"
  fi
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
echo "a bushy tree ($bushy files, five to a folder) and a wide one ($wide files in 100 folders):"
for t in bushy wide; do
  for name in "ours move $t" "mv $t" "ours move $t in" "mv $t in" "mv+sync $t in"; do
    python3 -c "print(f'{\"$name\":<24} {${best[$name]}/1e9:8.3f} s')"
  done
  ratio "ours move $t" "mv $t"
  ratio "ours move $t in" "mv+sync $t in"
done
if [ -n "$stick" ]; then
  echo "moves onto and from exFAT through FUSE (exfat-fuse on a loop device):"
  for name in "ours move tree to exfat" "mv tree to exfat" "ours move tree from exfat" "mv tree from exfat"; do
    python3 -c "print(f'{\"$name\":<26} {${best[$name]}/1e9:8.3f} s')"
  done
  ratio "ours move tree to exfat" "mv tree to exfat"
  ratio "ours move tree from exfat" "mv tree from exfat"
fi
