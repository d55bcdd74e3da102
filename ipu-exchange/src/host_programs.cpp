/*
 * Assembles the instruction words and packet header words of host exchange programs. The wrap
 * functions put a tile operation between a prologue and an epilogue: the prologue writes the
 * tile's host selector into register 160 and then the entry sync word, and the epilogue syncs,
 * writes no_source_selector back and returns. The assemble functions pair the instructions with
 * the header words they send, building them from the chunk plans of plan_host_to_tile and
 * plan_tile_to_host. Unencodable instruction operands fail as Schedule, and bad tiles or addresses
 * fail as HostPacket.
 */
#include "ipu_exchange/host_programs.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {

namespace {

std::unexpected<ExchangeError> fail(std::string_view detail) { return std::unexpected(ExchangeError::schedule(detail)); }
std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError::host_packet()); }

// Request and target programs use different entry sync words; exit_sync reuses the target entry
// word for both.
constexpr uint32_t xreq_entry_sync = 0x4180000F;
constexpr uint32_t target_entry_sync = 0x41800007;
constexpr uint32_t exit_sync = target_entry_sync;
constexpr uint32_t transfer_end_sync = 0x41800000;
constexpr uint8_t selector_register = 160;
constexpr uint8_t packet_count_register = 166;
// Written into the selector register on exit, in place of the host link's selector set on entry.
constexpr uint32_t no_source_selector = 1600;

// Two packet words, both directions, from a byte address.
ipu_common::Result<uint32_t, ExchangeError> packet_send(uint64_t byte_address) {
  if (byte_address / 4 > 0xFFFFFFFFu) return fail("send instruction operand");
  return encode_send(1, 3, static_cast<uint32_t>(byte_address / 4));
}

// The operation's trailing return_word is dropped and the epilogue supplies its own. That gives 3
// prologue words, size - 1 operation words and 4 epilogue words, hence the reserve of size + 6.
ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_host_operation(uint16_t physical_tile,
                                                                        std::span<const uint32_t> operation,
                                                                        uint32_t entry_sync) {
  if (operation.empty() || operation.back() != return_word) return fail("host target operation return");
  auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  std::vector<uint32_t> words;
  words.reserve(operation.size() + 6);
  words.insert(words.end(), {setzi_m(8, *mux), put_special_from_m8(selector_register), entry_sync});
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  words.insert(words.end(),
               {exit_sync, setzi_m(8, no_source_selector), put_special_from_m8(selector_register), return_word});
  return words;
}

}  // namespace

ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_host_xreq_operation(uint16_t physical_tile,
                                                                             std::span<const uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, xreq_entry_sync);
}

ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_host_target_operation(uint16_t physical_tile,
                                                                               std::span<const uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, target_entry_sync);
}

ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_combined_host_operation(uint16_t physical_tile,
                                                                                 std::span<const uint32_t> operation,
                                                                                 uint32_t xreq_packet_address) {
  if (operation.empty() || operation.back() != return_word) return fail("local host operation return");
  // The prefix is the operation without its return word. It needs two or more words because the
  // request send is spliced in after the first two.
  const auto prefix = operation.first(operation.size() - 1);
  if (prefix.size() < 2) return fail("local host operation prefix");
  // Like every other packet address of a host program, the request's must be 8-byte aligned.
  if (xreq_packet_address % 8 != 0) return host_packet();
  auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  auto request = packet_send(xreq_packet_address);
  if (!request) return std::unexpected(request.error());
  std::vector<uint32_t> words;
  // 3 prologue words, 2 prefix words, the request, the remaining size - 2 prefix words and 4
  // epilogue words make prefix.size() + 8.
  words.reserve(prefix.size() + 8);
  words.insert(words.end(), {setzi_m(8, *mux), put_special_from_m8(selector_register), xreq_entry_sync});
  // The first two words set the packet count; the request goes out right after them.
  words.insert(words.end(), prefix.begin(), prefix.begin() + 2);
  words.push_back(*request);
  words.insert(words.end(), prefix.begin() + 2, prefix.end());
  words.insert(words.end(),
               {exit_sync, setzi_m(8, no_source_selector), put_special_from_m8(selector_register), return_word});
  return words;
}

ipu_common::Result<TileToHostProgram, ExchangeError> assemble_host_xreq_program(uint16_t target_physical_tile,
                                                                           uint32_t packet_address) {
  if (target_physical_tile > max_host_tile || packet_address % 8 != 0) return host_packet();
  // The request packet has one bit per tile of the column group: row * 2 + bit 1. Its two words hold
  // 24 + 32 bits, so rows from 28 on cannot be named (a shift of 32 or more).
  const uint32_t index = 2u * (target_physical_tile >> 6) + ((target_physical_tile >> 1) & 1u);
  if (index >= 56) return host_packet();
  auto send = packet_send(packet_address);
  if (!send) return std::unexpected(send.error());
  TileToHostProgram program;
  program.packet_words = index < 24 ? std::vector<uint32_t>{1u << index, 0} : std::vector<uint32_t>{0, 1u << (index - 24)};
  program.instructions = {*send, return_word};
  return program;
}

ipu_common::Result<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(uint16_t physical_tile,
                                                                                     uint32_t tile_address,
                                                                                     uint32_t host_offset,
                                                                                     uint32_t bytes,
                                                                                     uint32_t packet_address) {
  // plan_host_to_tile validates the tile, alignment and staging window, and its errors are
  // reported before a misaligned packet_address.
  auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (packet_address % 8 != 0) return host_packet();
  auto first_send = packet_send(packet_address);
  if (!first_send) return std::unexpected(first_send.error());

  TileToHostProgram program;
  // bytes / 4 fits the immediate: the chunks all lie in the 16 KiB staging window.
  program.instructions.reserve(chunks->size() + 4);
  program.instructions.insert(program.instructions.end(),
                              {setzi_m(8, bytes / 4), put_special_from_m8(packet_count_register), *first_send});
  // One send_off per remaining chunk, so the program has one send per chunk; only the first send
  // carries the packet address.
  program.instructions.insert(program.instructions.end(), chunks->size() - 1, send_off(1, 3, 0));
  program.instructions.insert(program.instructions.end(), {transfer_end_sync, return_word});

  program.packet_words.reserve(2 * chunks->size());
  // Two header words per chunk, in chunk order, matching the order of the sends above.
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    // Every packet but the last is marked as continued (kind bits 27 and 26 clear).
    program.packet_words.push_back(i + 1 < chunks->size() ? header.word0 & 0xF3FFFFFFu : header.word0);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

ipu_common::Result<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    uint16_t physical_tile, uint32_t tile_address, uint32_t host_offset, uint32_t bytes, uint32_t packet_address,
    uint32_t command_address) {
  auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (packet_address % 8 != 0) return host_packet();

  TileToHostProgram program;
  program.packet_words.reserve(2 * chunks->size() + 2);
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // The close address is taken before the close header is appended, so it points just past the
  // chunk headers; e.g. 3 chunks give 6 words, so it is packet_address + 24. A sum that cannot be
  // formed fails as HostPacket.
  const uint64_t header_bytes = 4ull * program.packet_words.size();
  const auto close_address =
      header_bytes > 0xFFFFFFFFu ? std::nullopt : ipu_common::add(packet_address, static_cast<uint32_t>(header_bytes));
  if (!close_address) return host_packet();
  auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close) return std::unexpected(close.error());
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);

  auto instructions = tile_to_host_target_instructions(*chunks, packet_address, *close_address);
  if (!instructions) return std::unexpected(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

// Writes 1 into register 166, then for chunk i sends its header from packet_address + 8 * i
// followed by its data, a delay(1) word, the close header, the sync and the return. The word count
// is 2 + 2 * chunks + 4, matching the reserve.
ipu_common::Result<std::vector<uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, uint32_t packet_address, uint32_t close_address) {
  if (chunks.empty() || packet_address % 8 != 0) return host_packet();
  std::vector<uint32_t> words;
  words.reserve(2 * chunks.size() + 6);
  words.insert(words.end(), {setzi_m(8, 1), put_special_from_m8(packet_count_register)});
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto header = packet_send(static_cast<uint64_t>(packet_address) + 8ull * i);
    if (!header) return std::unexpected(header.error());
    // The data count is bytes / 4 - 1, and encode_send caps it at 63, so a chunk above 256 bytes
    // fails as Schedule. E.g. 64 bytes at tile 0x50040 gives count 15 and base word 0x14010.
    auto data = encode_send(chunks[i].bytes / 4 - 1, 3, chunks[i].tile_address / 4);
    if (!data) return std::unexpected(data.error());
    words.insert(words.end(), {*header, *data});
  }
  auto close = packet_send(close_address);
  if (!close) return std::unexpected(close.error());
  words.insert(words.end(), {delay(1), *close, transfer_end_sync, return_word});
  return words;
}

}  // namespace ipu_exchange
