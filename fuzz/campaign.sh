#!/usr/bin/env bash
# A longer fuzzing campaign: every target (or the ones named) for SECONDS each, all at once at low
# priority, each from its seed corpus plus what earlier campaigns kept in the build directory.
# Prints the executions and the findings (inputs saved as crash-, leak-, oom-, timeout- or
# slow-unit- files) per target.
# Usage: fuzz/campaign.sh SECONDS [TARGET...]   (targets: the names in fuzz/CMakeLists.txt)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/campaign.sh SECONDS [TARGET...]}
shift
build=${HESTREL_FUZZ_BUILD:-build/fuzz}
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
# The sanitizers do not take the symbolizer through its /usr/bin link; name the program itself so
# that reports show source lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$(readlink -f "$symbolizer")
fi
cmake --build "$build" --target hestrel_fuzz_targets
source fuzz/target-options.sh

pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz/campaign/$t"
  mkdir -p "$work/corpus" "$work/findings"
  # shellcheck disable=SC2046  # the options are separate words
  nice "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    $(target_options "$t") -artifact_prefix="$work/findings/" "$work/corpus" "fuzz/corpus/$t" > "$work/log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for t in "${targets[@]}"; do
  work="$build/fuzz/campaign/$t"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%-16s %12s executions  %d findings\n' "$t" "${runs:-?}" "$findings"
  find "$work/findings" -type f -printf '    %p\n'
done
exit "$status"
