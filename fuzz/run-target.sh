#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus, deterministically: a fixed number of runs and a fixed
# seed, from a fresh work corpus (what the run adds goes there, never into fuzz/corpus).
# Usage: run-target.sh BINARY SEED_CORPUS WORK_DIR RUNS [libFuzzer options...]
set -euo pipefail
binary=$1 seeds=$2 work=$3 runs=$4
shift 4
# The sanitizers do not take the symbolizer through its /usr/bin link; name the program itself so
# that reports show source lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$(readlink -f "$symbolizer")
fi
source "$(dirname "$0")/target-options.sh"
rm -rf "$work"
mkdir -p "$work/corpus"
# shellcheck disable=SC2046  # the options are separate words
exec "$binary" -runs="$runs" -seed=1 -timeout=120 -rss_limit_mb=2048 -print_final_stats=1 \
  $(target_options "$(basename "$binary" | sed 's/^fuzz_//')") -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
