#!/usr/bin/env bash
# Times bench/git_status_harness (a root request through a fresh GitStatusProvider, the filter
# listing included) against git run with the very same status arguments, warm, best of five, on a
# repository of 100,000 committed files in 1,000 folders with 1% modified, 1,000 untracked files and
# an ignored folder of 10,000. Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target git_status_harness
#   bench/gitstatus.sh build/rel/bench/git_status_harness
set -euo pipefail
harness=$(realpath "${1:?usage: gitstatus.sh path/to/git_status_harness}")
runs=${RUNS:-5}
export RUNS=$runs

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name Bench
git config --global user.email bench@example.com
repo=$work/repo
git init -q -b main "$repo"
python3 - "$repo" <<'PY'
import os, sys
repo = sys.argv[1]
for d in range(1000):
    folder = os.path.join(repo, f"dir{d:04d}")
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, f"file{f:03d}.txt"), "w") as out:
            out.write(f"{d} {f}\n")
with open(os.path.join(repo, ".gitignore"), "w") as out:
    out.write("ignored/\n")
PY
(cd "$repo" && git add -A && git commit -qm base)
python3 - "$repo" <<'PY'
import os, sys
repo = sys.argv[1]
for i in range(1000):  # 1% modified
    with open(os.path.join(repo, f"dir{i:04d}", f"file{i % 100:03d}.txt"), "a") as out:
        out.write("changed\n")
for i in range(1000):
    with open(os.path.join(repo, f"dir{i:04d}", f"new{i}.txt"), "w") as out:
        out.write("new\n")
os.makedirs(os.path.join(repo, "ignored"))
for i in range(10000):
    with open(os.path.join(repo, "ignored", f"junk{i}"), "w") as out:
        out.write("x")
PY
(cd "$repo" && git status >/dev/null)  # a warm index and page cache for both sides

mapfile -d '' argv < <("$harness" "$repo" --argv)
best_git() {
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0 LC_ALL=C GIT_LITERAL_PATHSPECS=1 git "${argv[@]}" </dev/null >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "t=$end-$start; b='$best'; print(min(t, float(b)) if b else t)")
  done
  echo "$best"
}

t_git=$(best_git)
t_ours=$("$harness" "$repo")
t_cached=$("$harness" "$repo" --cached dir0500)
printf '%-36s %8.4f s\n' "git status (same argv)" "$t_git" "GitStatusProvider root request" "$t_ours" \
  "cached sub-folder answer" "$t_cached"
python3 -c "print(f'ratio provider / git:  {$t_ours/$t_git:.3f}')"
