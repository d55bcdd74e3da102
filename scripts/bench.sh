#!/usr/bin/env bash
# Release build of the benchmarks, then each run once: wall time and peak memory at the default shape.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${HESTREL_BENCH_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHESTREL_SANITIZE=OFF -DHESTREL_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target plan_mlp_bench lower_mlp_bench placement_bench packaging_bench \
  host_layout_bench profiling_bench
"$build"/ipu-compiler/bench/plan_mlp_bench
"$build"/ipu-compiler/bench/lower_mlp_bench
"$build"/ipu-runtime/bench/placement_bench
"$build"/ipu-runtime/bench/packaging_bench
"$build"/ipu-runtime/bench/packaging_bench pipeline
"$build"/ipu-runtime/bench/host_layout_bench
"$build"/ipu-runtime/bench/profiling_bench memory
for granularity in graph phase step; do
  "$build"/ipu-runtime/bench/profiling_bench steps "$granularity"
done
for granularity in graph phase step; do
  "$build"/ipu-runtime/bench/profiling_bench package "$granularity"
done
