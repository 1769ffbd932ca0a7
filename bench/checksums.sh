#!/usr/bin/env bash
# Times bench/checksum_harness against `openssl dgst`, the coreutils tools and zlib on a 1 GiB
# random file: page cache warm, best of five, the tools interleaved run by run; wall clock and
# processor time (user + system: on a busy machine the wall clock also measures the scheduler).
# Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target checksum_harness CRC32Bench
#   bench/checksums.sh build/rel/bench/checksum_harness [MiB]
set -euo pipefail
harness=${1:?usage: checksums.sh path/to/checksum_harness [MiB]}
mib=${2:-1024}
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/random.bin
head -c "$((mib << 20))" /dev/urandom > "$file"
cat "$file" > /dev/null

# name|command; each run times every command once, in this order.
commands=(
  "ours md5|$harness md5 $file"
  "openssl dgst -md5|openssl dgst -md5 $file"
  "md5sum|md5sum $file"
  "ours sha1|$harness sha1 $file"
  "openssl dgst -sha1|openssl dgst -sha1 $file"
  "sha1sum|sha1sum $file"
  "ours sha256|$harness sha256 $file"
  "openssl dgst -sha256|openssl dgst -sha256 $file"
  "sha256sum|sha256sum $file"
  "ours crc32|$harness crc32 $file"
  "zlib crc32|$harness zlib $file"
)
declare -A best cpu
TIMEFORMAT='%3U %3S'
for _ in $(seq "$runs"); do
  for entry in "${commands[@]}"; do
    name=${entry%%|*}
    start=$(date +%s%N)
    spent=$( { time ${entry#*|} > /dev/null; } 2>&1 )
    end=$(date +%s%N)
    t=$(( end - start ))
    if [ -z "${best[$name]:-}" ] || [ "$t" -lt "${best[$name]}" ]; then best[$name]=$t; fi
    read -r user system <<< "$spent"
    c=$(python3 -c "print(round(($user + $system) * 1e3))")
    if [ -z "${cpu[$name]:-}" ] || [ "$c" -lt "${cpu[$name]}" ]; then cpu[$name]=$c; fi
  done
done

echo "file: $mib MiB, best of $runs"
for entry in "${commands[@]}"; do
  name=${entry%%|*}
  python3 -c "t=${best[$name]}/1e9; print(f'{\"$name\":<22} {t:8.3f} s {($mib/1024)/t:7.2f} GiB/s  cpu {${cpu[$name]}/1e3:7.3f} s')"
done
ratio() { python3 -c "print(f'ratio $1 / $2: {${best[$2]}/${best[$1]}:.2f}x the speed')"; }
ratio "ours md5" "openssl dgst -md5"
ratio "ours md5" "md5sum"
ratio "ours sha1" "openssl dgst -sha1"
ratio "ours sha1" "sha1sum"
ratio "ours sha256" "openssl dgst -sha256"
ratio "ours sha256" "sha256sum"
ratio "ours crc32" "zlib crc32"
# The acceptance's form: our time over the peer's, wall and processor; below 1 is ahead.
timeRatio() { python3 -c "print(f'time $1 / $2: wall {${best[$1]}/${best[$2]}:.2f}x, cpu {${cpu[$1]}/max(${cpu[$2]},1):.2f}x')"; }
timeRatio "ours md5" "openssl dgst -md5"
timeRatio "ours sha1" "openssl dgst -sha1"
timeRatio "ours sha256" "openssl dgst -sha256"
echo "check: $("$harness" crc32 "$file") = $("$harness" zlib "$file"), $("$harness" sha256 "$file" | cut -c1-16) = $(sha256sum "$file" | cut -c1-16)"
