#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test; then
# builds the fuzz targets and runs each over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${HESTREL_TEST_BUILD:-build/sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHESTREL_SANITIZE=ON -DHESTREL_TESTS=ON -DHESTREL_WERROR=ON
cmake --build "$build" -j"$(nproc)"

# The fuzz targets: a clang 16 build of their own; each runs a fixed number of times with a fixed seed
# over its seed corpus in fuzz/corpus (fuzz/campaign.sh runs longer campaigns).
fuzz_build=${HESTREL_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DHESTREL_FUZZ=ON -DHESTREL_TESTS=OFF -DHESTREL_WERROR=ON
cmake --build "$fuzz_build" -j"$(nproc)" --target hestrel_fuzz_targets
ctest --test-dir "$fuzz_build" --output-on-failure -j"$(nproc)"

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
