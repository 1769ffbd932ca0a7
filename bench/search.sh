#!/usr/bin/env bash
# Times bench/search_harness against grep, ripgrep (one thread) and find, every case on a generated
# tree and on a real one (system documentation, headers and a language's standard library), and
# prints every ratio. Every tool writes its output to a file: GNU grep stops at its first match
# when its output is /dev/null. Run it on two cores, e.g. `taskset -c 2,3 bench/search.sh ...`.
# Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   ninja -C build/rel -j2 search_harness
#   bench/search.sh build/rel/bench/search_harness
# TEXT_FILES (40000), NAME_FILES (1000000) and RUNS (5) scale it down for a quick look; REAL_ROOTS
# (default /usr/share/doc /usr/include /usr/lib/python3*) names the real tree.
set -euo pipefail
harness=${1:?usage: search.sh path/to/search_harness}
text_files=${TEXT_FILES:-40000}
name_files=${NAME_FILES:-1000000}
runs=${RUNS:-5}
read -r -a real_roots <<<"${REAL_ROOTS:-/usr/share/doc /usr/include $(echo /usr/lib/python3*)}"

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
  "$@" >"$work/out" 2>/dev/null || true
  end=$(date +%s.%N)
  t=$(python3 -c "print($end-$start)")
  if [ -z "${best[$key]:-}" ] || python3 -c "import sys; sys.exit(0 if $t < ${best[$key]} else 1)"; then best[$key]=$t; fi
}
# Each tool over every root of the corpus in turn.
roots=()
each() { local r; for r in "${roots[@]}"; do "$@" "$r"; done; }
ours() { each "$harness" "$@"; }
grep_c() { each env LC_ALL=C grep -r -n "$@"; }
grep_u() { each env LC_ALL=C.UTF-8 grep -r -n "$@"; }
find_h() { local r=${*: -1}; find "$r" -name "*.h" "${@:1:$#-1}"; }
rg1() { each rg -j1 --no-ignore --hidden -n "$@"; }

needle="xylophone_Quartz"
frequent="return"
regex="xylo[a-z]+_Q[a-z]+"
bare="[A-Z][a-z]{4}z"
# case: ours | grep | rg, as arguments to the functions above.
cases=(literal frequent ignore_case non_ascii regex bare_regex)
declare -A ours_args grep_args rg_args grep_kind
ours_args[literal]="--content $needle";      grep_args[literal]="-F $needle";          rg_args[literal]="-F $needle"
ours_args[frequent]="--content $frequent";   grep_args[frequent]="-F $frequent";       rg_args[frequent]="-F $frequent"
ours_args[ignore_case]="-i --content xylophone_quartz"; grep_args[ignore_case]="-Fi xylophone_quartz"
rg_args[ignore_case]="-F -i xylophone_quartz"
# A needle with a non-ASCII letter, found nowhere: every file is read to its end.
ours_args[non_ascii]="-i --content zürich";  grep_args[non_ascii]="-Fi zürich";        rg_args[non_ascii]="-F -i zürich"
grep_kind[non_ascii]=u
ours_args[regex]="-E --content $regex";      grep_args[regex]="-E $regex";             rg_args[regex]="$regex"
ours_args[bare_regex]="-E --content $bare";  grep_args[bare_regex]="-E $bare";         rg_args[bare_regex]="$bare"

# The corpus's text roots in text_roots, its name roots in name_roots.
run_corpus() {
  local corpus=$1
  roots=("${text_roots[@]}")
  for c in "${cases[@]}"; do
    local g=grep_c
    [ "${grep_kind[$c]:-}" = u ] && g=grep_u
    # Word splitting of the argument strings is meant: none holds a blank.
    eval "cmd_${corpus}_${c}_ours() { measure ${corpus}_${c}_ours ours ${ours_args[$c]}; }"
    eval "cmd_${corpus}_${c}_grep() { measure ${corpus}_${c}_grep $g ${grep_args[$c]}; }"
    eval "cmd_${corpus}_${c}_rg() { measure ${corpus}_${c}_rg rg1 ${rg_args[$c]}; }"
    echo "$corpus $c matching lines: ours $(ours ${ours_args[$c]} | wc -l), grep $($g ${grep_args[$c]} 2>/dev/null | grep -vc '^Binary file' || true), rg $(rg1 ${rg_args[$c]} 2>/dev/null | wc -l)"
    for _ in $(seq "$runs"); do
      for tool in ours grep rg; do "cmd_${corpus}_${c}_${tool}"; done
    done
  done
  roots=("${name_roots[@]}")
  cmd_name_ours() { measure "${corpus}_name_ours" ours --name "*.h"; }
  cmd_name_find() { measure "${corpus}_name_find" each find_h; }
  cmd_name_printf() { measure "${corpus}_name_printf" each find_h -printf '%s %T@\n'; }
  echo "$corpus name .h files: ours $(ours --name "*.h" | wc -l), find $(each find_h | wc -l)"
  for _ in $(seq "$runs"); do cmd_name_ours; cmd_name_find; cmd_name_printf; done
}

# Warm the caches, then time both corpora.
find "$work/text" "${real_roots[@]}" -type f -exec cat -- {} + >/dev/null 2>&1 || true
echo "text tree: $(du -sh "$work/text" | cut -f1), $text_files files; real tree: $(du -shc "${real_roots[@]}" 2>/dev/null | tail -1 | cut -f1) in ${real_roots[*]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); this run may use $(nproc) cores"
text_roots=("$work/text") name_roots=("$work/names")
run_corpus synthetic
text_roots=("${real_roots[@]}") name_roots=("${real_roots[@]}")
run_corpus real
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { python3 -c "print(f'{${best[$1]}/${best[$2]}:.2f}')"; }
printf '%-10s %-12s %9s %9s %9s %8s %8s\n' corpus case ours grep "rg -j1" "/grep" "/rg"
for corpus in synthetic real; do
  for c in "${cases[@]}"; do
    k=${corpus}_${c}
    printf '%-10s %-12s %8.3fs %8.3fs %8.3fs %8s %8s\n' "$corpus" "$c" "${best[${k}_ours]}" "${best[${k}_grep]}" \
      "${best[${k}_rg]}" "$(ratio "${k}_ours" "${k}_grep")" "$(ratio "${k}_ours" "${k}_rg")"
  done
  k=${corpus}_name
  printf '%-10s %-12s %8.3fs %8.3fs %8.3fs %8s %8s  (find, find -printf)\n' "$corpus" name "${best[${k}_ours]}" \
    "${best[${k}_find]}" "${best[${k}_printf]}" "$(ratio "${k}_ours" "${k}_find")" "$(ratio "${k}_ours" "${k}_printf")"
done
