#!/usr/bin/env bash
# Release build of the benchmarks, then each run once: wall time and peak memory at the default shape.
# Last, the main figure: `hestrel` package-only at the default shape, beside the bare cost of its
# package's blobs (zstd level 3 and SHA-256 over their contents) measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
build=${HESTREL_BENCH_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHESTREL_SANITIZE=OFF -DHESTREL_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target plan_mlp_bench lower_mlp_bench placement_bench packaging_bench \
  host_layout_bench profiling_bench hestrel hestrel_standin_sdk blob_cost_bench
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

# The main job: package-only at the default shape (batch 512, width 2048, 8 layers, 1472 tiles), with
# the package and the memory profile written, as scripts/demo.sh runs it. One thread, as the program is.
# Three runs, the fastest taken, as for the bare cost: this machine's speed varies from run to run.
out=$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
printf 'IPUCFG1\0\0\0\0\0' >"$out/ipu-config.bin"
runs=3
for run in $(seq "$runs"); do
  env -u IPU_MLP_BATCH -u IPU_MLP_WIDTH -u IPU_MLP_LAYERS -u IPU_MLP_ROW_BLOCK -u IPU_BOOTLOADER \
    -u IPU_PROFILE_OUTPUT POPLAR_SDK_ENABLED="$root/$build/standin-sdk" IPU_CONFIG="$out/ipu-config.bin" \
    IPU_MLP_PACKAGE_ONLY= IPU_MLP_PACKAGE="$out/mlp.package" IPU_MEMORY_PROFILE_OUTPUT="$out/memory-profile.capnp" \
    NO_COLOR=1 \
    /usr/bin/time -f '%e %M' -o "$out/time.txt" "$build"/ipu-runtime/hestrel >"$out/hestrel.log" || {
    cat "$out/hestrel.log"
    echo "hestrel package-only run failed" >&2
    exit 1
  }
  cat "$out/time.txt" >>"$out/times.txt"
done
bare_line=$("$build"/ipu-package/bench/blob_cost_bench "$out/mlp.package")
bare=$(sed -n 's/^bare_seconds=//p' <<<"$bare_line")

echo
echo "== hestrel package-only, default shape (main figure)"
grep 'packaged FP32 MLP' "$out/hestrel.log" | sed 's/^.*INFO *//; s/^/  /'
echo "  package $(stat -c %s "$out/mlp.package") bytes, memory profile $(stat -c %s "$out/memory-profile.capnp") bytes"
awk -v bare="$bare" -v detail="$(head -n 1 <<<"$bare_line")" '
  { walls = walls sprintf(" %.2f", $1); if (NR == 1 || $1 < wall) wall = $1; if ($2 > peak) peak = $2 }
  END {
    ratio = wall / bare
    printf "  hestrel: wall %.2f s (fastest of%s s), peak %.0f MiB\n", wall, walls, peak / 1024
    printf "  bare minimum: %s\n", detail
    printf "  ratio hestrel wall / bare cost: %.1fx\n", ratio
    printf "  targets: wall <= 3 s: %s; peak <= 1 GiB: %s; ratio <= 4x: %s\n",
      (wall <= 3 ? "met" : "over"), (peak <= 1048576 ? "met" : "over"),
      (ratio <= 4 ? "met" : sprintf("over (%.0fx the target)", ratio / 4))
  }' "$out/times.txt"
