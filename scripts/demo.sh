#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what it needs, builds Release, lays out the
# stand-in SDK and a stand-in configuration image, packages the default FP32 MLP (batch 512, width 2048,
# 8 layers, 1472 tiles) with `hestrel` package-only, and shows what was made.
#
# usage: bash scripts/demo.sh [OUTPUT_DIR]   (default build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
build=${HESTREL_DEMO_BUILD:-build/release}
out=${1:-build/demo}

echo "== building hestrel and the stand-in SDK (Release, $build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHESTREL_SANITIZE=OFF -DHESTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target hestrel hestrel_standin_sdk

mkdir -p "$out"
out=$(cd "$out" && pwd)
sdk=$root/$build/standin-sdk
config=$out/ipu-config.bin
package=$out/mlp.package
memory_profile=$out/memory-profile.capnp
log=$out/hestrel.log
# The kernels are compiled into a private work directory below TMPDIR; a fresh folder of our own shows
# that the run removes it.
rm -f "$package" "$memory_profile" "$log"
work_parent=$(mktemp -d "$out/work.XXXXXX")

# A stand-in configuration image with no register writes: the magic "IPUCFG1\0", then a 32-bit
# little-endian entry count of 0. A package-only run reads it but never replays it.
printf 'IPUCFG1\0\0\0\0\0' >"$config"

echo
echo "== running hestrel package-only at the default shape"
# The default shape and no cycle profile, whatever the caller's environment holds.
set +e
env -u IPU_MLP_BATCH -u IPU_MLP_WIDTH -u IPU_MLP_LAYERS -u IPU_MLP_ROW_BLOCK -u IPU_BOOTLOADER \
  -u IPU_PROFILE_OUTPUT POPLAR_SDK_ENABLED="$sdk" IPU_CONFIG="$config" IPU_MLP_PACKAGE_ONLY= \
  IPU_MLP_PACKAGE="$package" IPU_MEMORY_PROFILE_OUTPUT="$memory_profile" TMPDIR="$work_parent" NO_COLOR=1 \
  "$build"/ipu-runtime/hestrel | tee "$log"
status=${PIPESTATUS[0]}
set -e
echo "exit status: $status"
if [ "$status" -ne 0 ]; then
  echo "hestrel failed; its work directory is left in $work_parent" >&2
  exit "$status"
fi

echo
echo "== what was made (in $out)"
size() { stat -c %s "$1"; }
printf '  %-22s %12s bytes  the application package (Cap'"'"'n Proto, blobs zstd-compressed)\n' \
  "$(basename "$package")" "$(size "$package")"
printf '  %-22s %12s bytes  the allocator memory profile (Cap'"'"'n Proto)\n' \
  "$(basename "$memory_profile")" "$(size "$memory_profile")"
printf '  %-22s %12s bytes  the stand-in configuration image\n' "$(basename "$config")" "$(size "$config")"
printf '  %-22s %12s bytes  the run'"'"'s log\n' "$(basename "$log")" "$(size "$log")"
if [ -z "$(ls -A "$work_parent")" ]; then
  rmdir "$work_parent"
  echo "  the work directory (the kernels compiled by the stand-in popc) was removed"
else
  echo "  the work directory was left behind: $(ls -A "$work_parent")" >&2
  exit 1
fi
grep 'packaged FP32 MLP' "$log" | sed 's/^.*INFO *//; s/^/  /'

schema=$root/ipu-package/schema
echo
echo "== the package read back (capnp decode $(basename "$schema")/application.capnp Application)"
# The text form holds every blob's data; read it as it streams and keep only a few fields.
capnp decode "$schema/application.capnp" Application <"$package" | awk '
  /^(\( |  )[a-zA-Z]+ = / { line = $0; sub(/^(\( |  )/, "", line); split(line, f, " = "); section = f[1] }
  /^(\( |  )(schemaVersion|compilerVersion|target|tileMemoryBase|tileMemorySize) = / {
    value = f[2]; sub(/,$/, "", value)
    if (section ~ /^tileMemory/) value = sprintf("%s (0x%x)", value, value)
    printf "  %-16s %s\n", section, value
  }
  section == "blobs" && /^    \( sha256 = / { blobs++ }
  section == "blobs" && /^      uncompressedSize = / { v = $3; sub(/,$/, "", v); content += v }
  section == "blobs" && /^      codec = zstd/ { zstd++ }
  section == "tiles" && /^    \( physicalTile = / { tiles++ }
  (section == "inputs" || section == "outputs") && /^    \( name = / { name = $4; sub(/,$/, "", name) }
  (section == "inputs" || section == "outputs") && /^      shape = / {
    shape = $0; sub(/^ *shape = /, "", shape); sub(/,$/, "", shape)
    bindings[section] = bindings[section] sprintf("    %-7s %-20s %s\n", section, name, shape)
  }
  section == "hostExchange" && /^      \(index = / { pages++ }
  section == "hostExchange" && /^      \( name = / { call = $4; sub(/,$/, "", call) }
  section == "hostExchange" && /^        phases = / { v = $3; sub(/,$/, "", v); calls = calls sprintf(" %s with %s phases", call, v) }
  section == "entryPoints" && /name = / { line = $0; sub(/^[ (]*/, "", line); sub(/\)[]), ]*$/, "", line); entries = entries " (" line ")" }
  END {
    printf "  %-16s %d (%d zstd, %d raw), %d content bytes\n", "blobs", blobs, zstd, blobs - zstd, content
    printf "  %-16s %d\n", "tiles", tiles
    printf "  bindings\n%s%s", bindings["inputs"], bindings["outputs"]
    printf "  %-16s %d host pages; call%s\n", "hostExchange", pages, calls
    printf "  %-16s%s\n", "entryPoints", entries
  }'

echo
echo "== the memory profile read back (capnp decode $(basename "$schema")/memory_profile.capnp MemoryProfile)"
capnp decode "$schema/memory_profile.capnp" MemoryProfile <"$memory_profile" | awk '
  /^(\( |  )(schemaVersion|memoryBase|memorySize) = / {
    line = $0; sub(/^(\( |  )/, "", line); split(line, f, " = "); value = f[2]; sub(/,$/, "", value)
    if (f[1] ~ /^memory/) value = sprintf("%s (0x%x)", value, value)
    printf "  %-16s %s\n", f[1], value
  }
  /^    \( logicalTile = / { tiles++ }
  /^        \( address = / { regions++ }
  /^          category = / { c = $3; gsub(/[",]/, "", c); categories[c]++ }
  END {
    printf "  %-16s %d tile memory maps, %d regions\n", "tiles", tiles, regions
    fflush()
    for (c in categories) printf "    %-22s %d regions\n", c, categories[c] | "sort"
    close("sort")
  }'
