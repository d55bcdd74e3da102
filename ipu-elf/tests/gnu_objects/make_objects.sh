#!/usr/bin/env bash
# Regenerates the object fixtures of this folder with GNU as and objcopy (binutils), a writer that is
# not ours, then sets each file's e_machine to 0xF8, the tile architecture. The objects are committed;
# run this only to change them. The tests compare what our reader reports with readelf.
#   --x32: ELF32 little-endian, RELA relocations     --32: ELF32 little-endian, REL relocations
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as --x32 -o kernel_x32.o kernel.s
as --32 -o legacy_i386.o legacy.s
as --x32 -o "$work/debug.o" debug.s
objcopy --compress-debug-sections=zlib "$work/debug.o" debug_zlib.o
objcopy --compress-debug-sections=zstd "$work/debug.o" debug_zstd.o

for object in kernel_x32.o legacy_i386.o debug_zlib.o debug_zstd.o; do
  printf '\xf8\x00' | dd of="$object" bs=1 seek=18 conv=notrunc status=none
done
