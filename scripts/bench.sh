#!/usr/bin/env bash
# Release build of the benchmarks, then each run once: wall time and peak memory at the default shape.
# Last, measured side by side in one run: the main figure, `hestrel` package-only at the default shape
# beside the bare cost of its package's blobs (zstd level 3 and SHA-256 over their contents); the same
# run with cycle profiling at Phase and at Step; the package-only run at 1, 2, 4 and 8 layers; and the
# profiled run at 12 layers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${HESTREL_BENCH_BUILD:-build/release}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHESTREL_SANITIZE=OFF -DHESTREL_TESTS=OFF "${launcher[@]}"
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

# The program as scripts/demo.sh runs it: package-only, with the package and the memory profile
# written. One thread, as the program is. Each figure is the fastest of a few runs (this machine's speed
# varies from run to run) and the largest peak among them.
sdk=$(cd "$build" && pwd)/standin-sdk
out=$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
printf 'IPUCFG1\0\0\0\0\0' >"$out/ipu-config.bin"
runs=3

# measure NAME RUNS [VAR=VALUE...]: runs hestrel package-only at the default shape changed by the given
# variables; leaves "status wall cpu peak_kib" in $out/NAME.figures, its log in $out/NAME.log and its
# error output in $out/NAME.err. The status is the first run's; a failed run is not repeated.
measure() {
  local name=$1 count=$2
  shift 2
  : >"$out/$name.times"
  for _ in $(seq "$count"); do
    local status=0
    # Each run writes its files afresh, without first removing the previous run's.
    rm -f "$out/$name.package" "$out/$name.memory-profile.capnp"
    env -u IPU_MLP_BATCH -u IPU_MLP_WIDTH -u IPU_MLP_LAYERS -u IPU_MLP_ROW_BLOCK -u IPU_BOOTLOADER \
      -u IPU_PROFILE_OUTPUT -u IPU_PROFILE_GRANULARITY -u IPU_PROFILE_AGGREGATE \
      POPLAR_SDK_ENABLED="$sdk" IPU_CONFIG="$out/ipu-config.bin" IPU_MLP_PACKAGE_ONLY= \
      IPU_MLP_PACKAGE="$out/$name.package" IPU_MEMORY_PROFILE_OUTPUT="$out/$name.memory-profile.capnp" \
      NO_COLOR=1 "$@" \
      /usr/bin/time -f '%e %U %S %M' -o "$out/time.txt" "$build"/ipu-runtime/hestrel >"$out/$name.log" \
      2>"$out/$name.err" || status=$?
    # On failure time(1) puts a line of its own first; the figures are on the last line.
    echo "$status $(tail -n 1 "$out/time.txt")" >>"$out/$name.times"
    ((status == 0)) || break
  done
  awk 'NR == 1 { status = $1 }
       { cpu = $3 + $4; if (NR == 1 || $2 < wall) { wall = $2; fastest_cpu = cpu } if ($5 > peak) peak = $5 }
       END { print status, wall, fastest_cpu, peak }' "$out/$name.times" >"$out/$name.figures"
}
figure() { awk -v field="$2" '{ print $field }' "$out/$1.figures"; }
walls() { awk '{ printf " %.2f", $2 }' "$out/$1.times"; }
# require NAME: stops the benchmark when the run failed.
require() {
  if [ "$(figure "$1" 1)" != 0 ]; then
    cat "$out/$1.log" "$out/$1.err"
    echo "hestrel run $1 failed" >&2
    exit 1
  fi
}

measure plain "$runs"
require plain
bare_line=$("$build"/ipu-package/bench/blob_cost_bench "$out/plain.package")
bare=$(sed -n 's/^bare_seconds=//p' <<<"$bare_line")
for granularity in phase step; do
  measure "$granularity" "$runs" IPU_PROFILE_OUTPUT="$out/$granularity.cycles.capnp" \
    IPU_PROFILE_GRANULARITY="$granularity"
  require "$granularity"
done
for layers in 1 2 4; do
  measure "layers-$layers" "$runs" IPU_MLP_LAYERS="$layers"
  require "layers-$layers"
done
cp "$out/plain.figures" "$out/layers-8.figures"
cp "$out/plain.times" "$out/layers-8.times"
measure profiled-12 1 IPU_MLP_LAYERS=12 IPU_PROFILE_OUTPUT="$out/profiled-12.cycles.capnp" \
  IPU_PROFILE_GRANULARITY=phase

wall=$(figure plain 2)
peak=$(figure plain 4)
echo
echo "== hestrel package-only, default shape (main figure)"
grep 'packaged FP32 MLP' "$out/plain.log" | sed 's/^.*INFO *//; s/^/  /'
echo "  package $(stat -c %s "$out/plain.package") bytes, memory profile" \
  "$(stat -c %s "$out/plain.memory-profile.capnp") bytes"
awk -v walls="$(walls plain)" '{ printf "  hestrel: wall %.2f s (fastest of%s s), cpu %.2f s, peak %.0f MiB\n",
  $2, walls, $3, $4 / 1024 }' "$out/plain.figures"
echo "  bare minimum: $(head -n 1 <<<"$bare_line")"
awk -v wall="$wall" -v bare="$bare" -v peak="$peak" 'BEGIN {
  ratio = wall / bare
  printf "  ratio hestrel wall / bare cost: %.1fx\n", ratio
  printf "  targets: ratio <= 20x: %s; peak <= 400 MiB: %s\n",
    (ratio <= 20 ? "met" : sprintf("over (%.2fx the target)", ratio / 20)),
    (peak <= 400 * 1024 ? "met" : sprintf("over (%.0f MiB)", peak / 1024))
}'

echo
echo "== profiled package-only, default shape (the same run with IPU_PROFILE_OUTPUT)"
for granularity in phase step; do
  awk -v name="${granularity^}" -v plain="$wall" -v walls="$(walls "$granularity")" '{
    relative = $2 / plain
    printf "  %-6s wall %.2f s (fastest of%s s), cpu %.2f s, peak %.0f MiB, %.2fx the plain run\n",
      name ":", $2, walls, $3, $4 / 1024, relative
    printf "          targets: peak <= 1 GiB: %s; time <= 2x the plain run: %s\n",
      ($4 <= 1048576 ? "met" : "over"), (relative <= 2 ? "met" : "over")
  }' "$out/$granularity.figures"
done

echo
echo "== package-only by layers (cost linear in layers: the added time per added layer stays level)"
previous_layers=0
previous_wall=0
for layers in 1 2 4 8; do
  awk -v layers="$layers" -v walls="$(walls "layers-$layers")" -v previous_layers="$previous_layers" \
    -v previous_wall="$previous_wall" '{
    added = ""
    if (previous_layers > 0)
      added = sprintf(", %.3f s per added layer", ($2 - previous_wall) / (layers - previous_layers))
    printf "  %2d layers: wall %.2f s (fastest of%s s), cpu %.2f s, peak %.0f MiB%s\n",
      layers, $2, walls, $3, $4 / 1024, added
  }' "$out/layers-$layers.figures"
  previous_layers=$layers
  previous_wall=$(figure "layers-$layers" 2)
done

echo
echo "== 12 layers, profiled package-only (Phase)"
if [ "$(figure profiled-12 1)" = 0 ]; then
  echo "  status: packaged"
else
  echo "  status: failed with exit status $(figure profiled-12 1): $(tail -n 1 "$out/profiled-12.err")"
fi
awk '{ printf "  wall %.2f s, cpu %.2f s, peak %.0f MiB\n", $2, $3, $4 / 1024 }' "$out/profiled-12.figures"
