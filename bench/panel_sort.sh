#!/usr/bin/env bash
# Times a panel rebuild by name (bench/PanelModelBench) against `sort -V` on the same 100,000
# names. Needs a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_BENCH=ON -DSORVEX_BUILD_TESTS=OFF
#   cmake --build build/rel --target PanelModelBench
#   bench/panel_sort.sh build/rel/bench/PanelModelBench
set -euo pipefail
bench=${1:?usage: panel_sort.sh path/to/PanelModelBench}
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --print-names >"$work/names"

source "$(dirname "$0")/timing.sh"

t_sort=$(best env LC_ALL=C.UTF-8 sort -V "$work/names")
t_rebuild=$("$bench" --benchmark_filter='rebuild/byName$' --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null |
  python3 -c "import json,sys; r=[b for b in json.load(sys.stdin)['benchmarks'] if b.get('aggregate_name')=='median']; print(r[0]['real_time']/1000)")

echo "names: $(wc -l <"$work/names")"
printf '%-24s %8.4f s\n' "sort -V" "$t_sort" "rebuild by name" "$t_rebuild"
python3 -c "print(f'ratio rebuild / sort -V: {$t_rebuild/$t_sort:.3f}')"
