#!/bin/sh
# Builds the fuzz targets with clang-19's libFuzzer and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 150]
# Needs: apt-get install -y clang-19 libclang-rt-19-dev (clang 14 cannot compile std::expected
# against GCC 12's library). Not part of the main build or CI.
set -eu
seconds=${1:-150}
here=$(cd "$(dirname "$0")" && pwd)
build=${SORVEX_FUZZ_BUILD:-$here/../build/fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" -j "$(nproc)"

status=0
for target in manifest_parser_fuzzer jsonrpc_line_fuzzer checksum_list_fuzzer; do
  case $target in
    manifest_parser_fuzzer) seeds=$here/corpus/manifest dict=$here/manifest.dict ;;
    jsonrpc_line_fuzzer) seeds=$here/corpus/lines dict=$here/jsonrpc.dict ;;
    checksum_list_fuzzer) seeds=$here/corpus/checksums dict=$here/checksums.dict ;;
  esac
  # New inputs go to a working corpus in the build folder; the seeds stay as they are.
  work=$build/corpus-$target
  rm -rf "$build/crashes-$target"
  mkdir -p "$work" "$build/crashes-$target"
  echo "== $target for ${seconds}s"
  "$build/$target" "$work" "$seeds" -dict="$dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/crashes-$target/" 2>"$build/$target.log" || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|ERROR|broken:" "$build/$target.log" || true
  echo "   corpus: $(ls "$work" | wc -l) inputs; crashes: $(ls "$build/crashes-$target" | wc -l)"
done
exit $status
