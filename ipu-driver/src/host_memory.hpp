#pragma once
// Pinned host memory for DMA buffers. Always real anonymous mappings, also under a simulated card,
// so buffers behave the same in tests as on the machine.

#include <cstddef>

namespace ipu_driver::detail {

// A private, anonymous, pre-populated read-write mapping; null with errno set on failure.
void* map_host_memory(std::size_t size);
void unmap_host_memory(void* data, std::size_t size);

}  // namespace ipu_driver::detail
