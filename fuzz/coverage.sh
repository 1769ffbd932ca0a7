#!/bin/sh
# Edges of the named source files that a target's corpus reaches (libFuzzer's -print_coverage).
#   fuzz/coverage.sh target corpus-folder file-pattern...
# Prints, per file whose path matches one of the patterns, the edges reached and the edges in all.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${SORVEX_FUZZ_BUILD:-$here/../build/fuzz}
target=$1 corpus=$2
shift 2
pattern=$(printf '%s|' "$@")
TMPDIR=$build "$build/$target" "$corpus" -runs=0 -print_coverage=1 2>&1 |
  awk -v pattern="${pattern%|}" '
    /^(UN)?COVERED_FUNC:/ {
      split($5, counts, "/"); file = $NF; sub(/:[0-9]+$/, "", file)
      if (file !~ pattern) next
      reached[file] += counts[1]; total[file] += counts[2]
    }
    END { for (file in total) printf "%6d / %6d  %s\n", reached[file], total[file], file }' | sort -k4
