# libFuzzer options of particular targets, for run-target.sh and campaign.sh: target_options NAME.
# The object reader and the linker take inputs up to 128 KiB, so that objects like a 102 KB kernel
# object whose zstd section declares 3 GB are in reach; libFuzzer would otherwise stay near the size
# of the largest seed (a few KB).
target_options() {
  case "$1" in
    elf_object | link) echo "-max_len=131072" ;;
  esac
}
