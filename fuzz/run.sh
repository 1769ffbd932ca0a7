#!/bin/sh
# Builds the fuzz targets with clang-19's libFuzzer and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 150] [target...]
# With PLATEAU=N set, a target also stops once its coverage (edges) has not grown for N seconds;
# the seconds given stay its cap.
# An input that takes more than 2 s is a fault like a crash: every reader here reads outside data,
# and a slow input is a frozen window.
# Needs: apt-get install -y clang-19 libclang-rt-19-dev (clang 14 cannot compile std::expected
# against GCC 12's library). Not part of the main build or CI.
# fuzz/minimize.sh then folds what a run found into the committed corpus.
set -eu
seconds=${1:-150}
here=$(cd "$(dirname "$0")" && pwd)
build=${SORVEX_FUZZ_BUILD:-$(dirname "$here")/build/fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" -j "$(nproc)"

status=0
shift $(( $# > 0 ? 1 : 0 ))
targets=${*:-manifest_parser_fuzzer jsonrpc_line_fuzzer plugin_connection_fuzzer checksum_list_fuzzer help_page_fuzzer
  theme_file_fuzzer keyboard_profile_fuzzer git_porcelain_fuzzer rename_rules_fuzzer mcp_request_fuzzer finder_tags_fuzzer
  mask_matcher_fuzzer mount_table_fuzzer content_matcher_fuzzer message_id_scanner_fuzzer state_files_fuzzer
  rename_journal_fuzzer batch_pattern_fuzzer}
for target in $targets; do
  case $target in
    manifest_parser_fuzzer) seeds=$here/corpus/manifest dict=$here/manifest.dict ;;
    jsonrpc_line_fuzzer) seeds=$here/corpus/lines dict=$here/jsonrpc.dict ;;
    checksum_list_fuzzer) seeds=$here/corpus/checksums dict=$here/checksums.dict ;;
    help_page_fuzzer) seeds=$here/corpus/help dict=$here/help.dict ;;
    theme_file_fuzzer) seeds=$here/corpus/themes dict=$here/theme.dict ;;
    keyboard_profile_fuzzer) seeds=$here/corpus/profiles dict=$here/profile.dict ;;
    git_porcelain_fuzzer) seeds=$here/corpus/git dict=$here/git.dict ;;
    rename_rules_fuzzer) seeds=$here/corpus/rename dict=$here/rename.dict ;;
    mcp_request_fuzzer) seeds=$here/corpus/mcp dict=$here/mcp.dict ;;
    plugin_connection_fuzzer) seeds=$here/corpus/plugin dict=$here/jsonrpc.dict ;;
    finder_tags_fuzzer) seeds=$here/corpus/tags dict= ;;
    mask_matcher_fuzzer) seeds=$here/corpus/masks dict=$here/masks.dict ;;
    mount_table_fuzzer) seeds=$here/corpus/mounts dict=$here/mounts.dict ;;
    content_matcher_fuzzer) seeds=$here/corpus/content dict= ;;
    message_id_scanner_fuzzer) seeds=$here/corpus/ids dict=$here/ids.dict ;;
    state_files_fuzzer) seeds=$here/corpus/state dict=$here/state.dict ;;
    rename_journal_fuzzer) seeds=$here/corpus/journal dict=$here/journal.dict ;;
    batch_pattern_fuzzer) seeds=$here/corpus/patterns dict=$here/patterns.dict ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  # New inputs go to a working corpus in the build folder; the seeds stay as they are.
  work=$build/corpus-$target
  rm -rf "$build/crashes-$target"
  mkdir -p "$work" "$build/crashes-$target"
  echo "== $target for ${seconds}s"
  started=$(date +%s)
  # The targets that write files confine themselves to their fixture and these folders; TMPDIR
  # keeps libFuzzer's own temporary files among them.
  deadline=$((started + seconds))
  : >"$build/$target.log"
  last="" since=$started
  while left=$((deadline - $(date +%s))); [ "$left" -gt 0 ]; do
    TMPDIR=$build "$build/$target" "$work" "$seeds" ${dict:+-dict="$dict"} -max_total_time="$left" -timeout=2 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/crashes-$target/" 2>>"$build/$target.log" &
    fuzzer=$!
    plateaued=""
    if [ -n "${PLATEAU:-}" ]; then
      # libFuzzer prints "cov: N" with every new input and every pulse; an interrupt ends the run
      # with its final statistics.
      while kill -0 "$fuzzer" 2>/dev/null; do
        sleep 10
        cov=$(grep -aoE "cov: [0-9]+" "$build/$target.log" | tail -n 1)
        now=$(date +%s)
        if [ "$cov" != "$last" ]; then
          last=$cov since=$now
        elif [ $((now - since)) -ge "$PLATEAU" ]; then
          echo "   plateau: $cov unchanged for $((now - since)) s"
          plateaued=yes
          kill -INT "$fuzzer" 2>/dev/null || true
          break
        fi
      done
    fi
    if wait "$fuzzer" || [ -n "$plateaued" ]; then break; fi
    # On a loaded machine an ordinary input can pass the time-out. One that runs in under half of it
    # alone is kept apart as "load-" and the run goes on; any other fault ends the target's run.
    # "Alone" is the best of three runs in one process after a first that does not count: a new
    # process pays the core's start-up in its first input, seconds on a loaded machine, and the load
    # that slowed it may not have passed yet. An input that hangs ends the check at 10 s.
    newest=$(ls -t "$build/crashes-$target"/timeout-* 2>/dev/null | head -n 1)
    alone=""
    if [ -n "$newest" ]; then
      alone=$(TMPDIR=$build "$build/$target" -timeout=10 -artifact_prefix="$build/alone-" \
        "$newest" "$newest" "$newest" "$newest" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' |
        sed 1d | sort -n | head -n 1)
    fi
    if [ -n "$alone" ] && [ "$alone" -lt 1000 ]; then
      echo "   time-out under load: $(basename "$newest") runs in $alone ms alone; going on"
      mv "$newest" "$build/crashes-$target/load-$(basename "$newest")"
      continue
    fi
    status=1
    break
  done
  echo "   ran $(($(date +%s) - started)) s"
  grep -E "^(stat::peak_rss_mb|Done)|ERROR|broken:|timeout" "$build/$target.log" || true
  awk '/^stat::number_of_executed_units/ { runs += $2 } END { print "   executions: " runs + 0 }' "$build/$target.log"
  echo "   corpus: $(ls "$work" | wc -l) inputs; crashes and time-outs: $(ls "$build/crashes-$target" | grep -vc '^load-')"
  grep -E "^#[0-9]+ +(DONE|REDUCE|NEW|pulse)" "$build/$target.log" | tail -n 1 || true
done
exit $status
