#!/usr/bin/env bash
# Rewrites the seed corpus in fuzz/corpus from the seed writer (in the fuzz build). Run it after a
# change of the stand-in tools or of a target's input format, and commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HESTREL_FUZZ_BUILD:-build/fuzz}
cmake --build "$build" --target hestrel_fuzz_seeds
rm -rf fuzz/corpus
"$build"/fuzz/hestrel_fuzz_seeds "$build"/standin-sdk device fuzz/corpus
find fuzz/corpus -type f | sort
