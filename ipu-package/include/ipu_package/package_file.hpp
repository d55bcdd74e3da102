#pragma once
// The fill operations of the application package message. Application::write initialises each list
// or struct with its final length and hands it to these; they copy the records field by field.

#include <span>

#include "ipu_package/application.hpp"
#include "ipu_package/capnp_writer.hpp"

namespace ipu_package {

// `output` is the message's tiles list with one element per tile image.
void write_tiles(wire::StructListBuilder output, std::span<const TileImage> tiles);
// `output` is one of the three binding lists with one element per binding.
void write_bindings(wire::StructListBuilder output, std::span<const Binding> bindings);
// `output` is the message's initialised host exchange struct.
void write_host_exchange(wire::StructBuilder output, const HostExchange& host);
// `output` is a host call's input or output list with one element per slice.
void write_host_slices(wire::StructListBuilder output, std::span<const HostSlice> slices);

}  // namespace ipu_package
