#!/usr/bin/env bash
# Times bench/search_harness against grep, ripgrep (one thread) and find on generated trees.
# Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   ninja -C build/rel -j2 search_harness
#   bench/search.sh build/rel/bench/search_harness
# TEXT_FILES (40000), NAME_FILES (1000000) and RUNS (5) scale it down for a quick look.
set -euo pipefail
harness=${1:?usage: search.sh path/to/search_harness}
text_files=${TEXT_FILES:-40000}
name_files=${NAME_FILES:-1000000}
runs=${RUNS:-5}

if ! command -v rg >/dev/null; then
  echo "Installing: ripgrep"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends ripgrep
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About 400 MB of text in nested folders: mostly small files, a few large ones, no NUL bytes,
# no hidden names; the needle sits in a few dozen files.
python3 - "$work/text" "$text_files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(18)
words = [w.encode() for w in "alpha beta gamma delta epsilon zeta theta iota kappa lambda omicron sigma tau upsilon \
phi chi psi omega return value struct include define static const while for if else".split()]
line_pool = []
for _ in range(4096):
    line_pool.append(b" ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + b"\n")
block = b"".join(line_pool)
needle_files = set(rng.sample(range(count), min(count, 40)))
budget = 400 * 1024 * 1024 * count // 40000
sizes = []
for i in range(count):
    r = rng.random()
    size = rng.randint(1024, 8 * 1024) if r < 0.97 else rng.randint(64 * 1024, 4 * 1024 * 1024)
    sizes.append(size)
big = [i for i in range(count) if sizes[i] > 64 * 1024][:8]
for i in big:
    sizes[i] = 50 * 1024 * 1024 if i == big[0] else 20 * 1024 * 1024
scale = budget / max(sum(sizes), 1)
for i in range(count):
    path = os.path.join(root, f"d{i % 20:02d}", f"e{(i // 20) % 25:02d}", f"f{(i // 500) % 4}")
    os.makedirs(path, exist_ok=True)
    size = max(1024, int(sizes[i] * scale)) if scale < 1 else sizes[i]
    start = rng.randrange(len(block))
    data = (block[start:] + block * (size // len(block) + 1))[:size]
    if i in needle_files:
        at = rng.randrange(max(1, size - 64))
        at = data.rfind(b"\n", 0, at) + 1
        data = data[:at] + b"xylophone_Quartz marker\n" + data[at:]
    with open(os.path.join(path, f"file{i:05d}.txt"), "wb") as f:
        f.write(data)
PY

# A name search tree: NAME_FILES empty files in 1,000 folders, one in ten a ".h".
python3 - "$work/names" "$name_files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
folders = 1000
per = max(1, count // folders)
for d in range(folders):
    folder = os.path.join(root, f"dir{d:04d}")
    os.makedirs(folder)
    for i in range(per):
        ext = ".h" if i % 10 == 0 else ".c"
        open(os.path.join(folder, f"n{i:05d}{ext}"), "wb").close()
PY
sync

# Best wall-clock seconds of $runs, the tools interleaved so that they share the same cache state.
declare -A best
measure() {
  local key=$1
  shift
  local start end t
  start=$(date +%s.%N)
  "$@" >/dev/null || true
  end=$(date +%s.%N)
  t=$(python3 -c "print($end-$start)")
  if [ -z "${best[$key]:-}" ] || python3 -c "import sys; sys.exit(0 if $t < ${best[$key]} else 1)"; then best[$key]=$t; fi
}
run_all() {
  for _ in $(seq "$runs"); do
    for key in "$@"; do "cmd_$key"; done
  done
}

needle="xylophone_Quartz"
cmd_ours() { measure ours "$harness" --content "$needle" "$work/text"; }
cmd_grep() { measure grep env LC_ALL=C grep -rF -n "$needle" "$work/text"; }
cmd_rg() { measure rg rg -j1 -F --no-ignore --hidden -n "$needle" "$work/text"; }
cmd_ours_i() { measure ours_i "$harness" -i --content "xylophone_quartz" "$work/text"; }
cmd_grep_i() { measure grep_i env LC_ALL=C grep -rFi -n "xylophone_quartz" "$work/text"; }
cmd_rg_i() { measure rg_i rg -j1 -F -i --no-ignore --hidden -n "xylophone_quartz" "$work/text"; }
# A needle with a non-ASCII letter, found nowhere: every file is read to its end.
cmd_ours_u() { measure ours_u "$harness" -i --content "zürich" "$work/text"; }
cmd_grep_u() { measure grep_u env LC_ALL=C.UTF-8 grep -rFi -n "zürich" "$work/text"; }
cmd_rg_u() { measure rg_u rg -j1 -F -i --no-ignore --hidden -n "zürich" "$work/text"; }
regex="xylo[a-z]+_Q[a-z]+"
cmd_ours_re() { measure ours_re "$harness" -E --content "$regex" "$work/text"; }
cmd_grep_re() { measure grep_re env LC_ALL=C grep -rE -n "$regex" "$work/text"; }
cmd_rg_re() { measure rg_re rg -j1 --no-ignore --hidden -n "$regex" "$work/text"; }
cmd_ours_name() { measure ours_name "$harness" --name "*.h" "$work/names"; }
cmd_find() { measure find find "$work/names" -name "*.h"; }
cmd_find_printf() { measure find_printf find "$work/names" -name "*.h" -printf '%s %T@\n'; }

# Warm the cache, then check that everyone finds the same lines.
find "$work/text" -type f -exec cat -- {} + >/dev/null
ours_count=$("$harness" --content "$needle" "$work/text" | wc -l)
grep_count=$(LC_ALL=C grep -rF "$needle" "$work/text" | wc -l)
echo "text tree: $(du -sh "$work/text" | cut -f1), $text_files files; matching lines: ours $ours_count, grep $grep_count"
echo "regex matching lines: ours $("$harness" -E --content "$regex" "$work/text" | wc -l), grep $(LC_ALL=C grep -rE "$regex" "$work/text" | wc -l)"
echo "name tree: $name_files files; .h files: ours $("$harness" --name "*.h" "$work/names" | wc -l), find $(find "$work/names" -name "*.h" | wc -l)"

run_all ours grep rg
run_all ours_i grep_i rg_i
run_all ours_u grep_u rg_u
run_all ours_re grep_re rg_re
run_all ours_name find find_printf

ratio() { python3 -c "print(f'{${best[$1]}/${best[$2]}:.2f}')"; }
printf '%-40s %8.3f s\n' "literal: search_harness" "${best[ours]}" "literal: grep -rF" "${best[grep]}" \
  "literal: rg -j1 -F" "${best[rg]}" "ignore case: search_harness" "${best[ours_i]}" \
  "ignore case: grep -rFi" "${best[grep_i]}" "ignore case: rg -j1 -F -i" "${best[rg_i]}" \
  "non-ASCII ignore case: search_harness" "${best[ours_u]}" "non-ASCII ignore case: grep -rFi" "${best[grep_u]}" \
  "non-ASCII ignore case: rg -j1 -F -i" "${best[rg_u]}" "regex: search_harness -E" "${best[ours_re]}" \
  "regex: grep -rE" "${best[grep_re]}" "regex: rg -j1" "${best[rg_re]}" \
  "name: search_harness" "${best[ours_name]}" "name: find -name" "${best[find]}" \
  "name: find -name -printf" "${best[find_printf]}"
echo "literal / grep $(ratio ours grep), / rg $(ratio ours rg)"
echo "ignore case / grep $(ratio ours_i grep_i), / rg $(ratio ours_i rg_i)"
echo "non-ASCII ignore case / grep $(ratio ours_u grep_u), / rg $(ratio ours_u rg_u)"
echo "regex / grep $(ratio ours_re grep_re), / rg $(ratio ours_re rg_re)"
echo "name / find $(ratio ours_name find), / find -printf $(ratio ours_name find_printf)"
