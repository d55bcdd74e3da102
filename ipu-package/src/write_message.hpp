#pragma once

#include "ipu_package/capnp_writer.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package::detail {

// Writes the framed message and closes the stream; the stream is closed on every path (by its
// destructor when the write fails). A failed close is a failure: the file may be truncated.
inline ipu_common::Result<void, PackageError> write_message(const wire::MessageBuilder& message, OutputStream output) {
  if (auto written = message.write(output); !written) return std::unexpected(PackageError(written.error()));
  if (auto closed = output.close(); !closed)
    return std::unexpected(PackageError::capnp("failed to close the output stream: " + closed.error().to_string()));
  return {};
}

}  // namespace ipu_package::detail
