#!/usr/bin/env bash
# Times bench/markdown_harness (render and plain text) against Debian's cmark on 1 MB of an
# ordinary help page and on 1 MB of each hostile family: unmatched "*", "_", "[", "[[" and "](",
# links and images nested a few hundred thousand deep, candidate links that share one ")", nested
# brackets, key brackets and emphasis. Every family should stay within a few times ordinary text.
# Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   ninja -C build/rel -j2 markdown_harness
#   bench/markdown.sh build/rel/bench/markdown_harness
set -euo pipefail
harness=${1:?usage: markdown.sh path/to/markdown_harness}
runs=${RUNS:-5}

if ! command -v cmark >/dev/null; then
  echo "Installing: cmark"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends cmark
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
page = """## Copying files

Select the files in the **active panel** and press [[F5]] to copy them to the other panel.
The *copy dialog* shows the target folder; see [Copying](help:copy) and `files.copy`.

- Files keep their dates and permissions.
- Folders are copied with everything in them.

| Key | Command |
|:--|--:|
| [[F5]] | Copy |
| [[F6]] | Move |

> **Tip:** Hold [[Shift]] to copy into the same folder.

"""
with open(f"{work}/ordinary.md", "w") as f:
    f.write((page * (1048576 // len(page) + 1))[:1048576])
def megabyte(name, open_, middle="", close=""):
    # One paragraph: the inline pass sees the whole megabyte at once.
    count = (1048576 - len(middle)) // (len(open_) + len(close))
    with open(f"{work}/{name}.md", "w") as f:
        f.write(open_ * count + middle + close * count)

megabyte("unmatched", "* _ [ [[ ]( ")
megabyte("nested-links", "[", "a", "](x)")
megabyte("nested-images", "![", "a", "](x)")
megabyte("shared-paren", "[a]( ", "x)")
megabyte("brackets", "[", "a", "]")
megabyte("key-brackets", "[[", "a", "]]")
megabyte("emphasis", "*", "a", "*")
megabyte("strong-emphasis", "**_", "a", "_**")
megabyte("strong-links", "**[", "a", "](x)**")
PY

time_cmark() {
  python3 - "$1" "$runs" <<'PY'
import subprocess, sys, time
best = min((lambda s: (subprocess.run(["cmark", sys.argv[1]], stdout=subprocess.DEVNULL, check=True),
                       time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(int(sys.argv[2])))
print(f"{best * 1000:.2f}")
PY
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-16s %10s %10s %10s %13s %13s\n' input render_ms plain_ms cmark_ms render/cmark render/ordinary
ordinary=
for input in ordinary unmatched nested-links nested-images shared-paren brackets key-brackets emphasis \
  strong-emphasis strong-links; do
  render=$("$harness" render "$work/$input.md" "$runs" | cut -d' ' -f1)
  plain=$("$harness" plain "$work/$input.md" "$runs" | cut -d' ' -f1)
  cmark=$(time_cmark "$work/$input.md")
  ordinary=${ordinary:-$render}
  printf '%-16s %10s %10s %10s %13s %13s\n' "$input" "$render" "$plain" "$cmark" "$(ratio "$render" "$cmark")" \
    "$(ratio "$render" "$ordinary")"
done
