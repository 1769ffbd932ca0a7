#!/bin/sh
# Replaces a target's committed corpus by the fewest inputs of it and of the working corpus that
# run.sh grew (build/fuzz/corpus-<target>) that keep every edge they reach; hand-written seeds
# (names that are not a SHA-1) stay as they are.
#   fuzz/minimize.sh target corpus-name      e.g. fuzz/minimize.sh mask_matcher_fuzzer masks
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${SORVEX_FUZZ_BUILD:-$(dirname "$here")/build/fuzz}
target=$1 seeds=$here/corpus/$2
small=$build/small-$target
rm -rf "$small"
mkdir -p "$small" "$build/corpus-$target"
# Edges only (no hit counts), so the set stays small; -set_cover_merge picks the fewest inputs.
TMPDIR=$build "$build/$target" -set_cover_merge=1 -use_counters=0 -timeout=2 -rss_limit_mb=2048 -max_len=65536 \
  "$small" "$seeds" "$build/corpus-$target" 2>"$build/minimize-$target.log"
find "$seeds" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
cp "$small"/* "$seeds"/
echo "$target: $(ls "$seeds" | wc -l) inputs, $(du -sb "$seeds" | cut -f1) bytes"
