/*
 * Simulates the tile-side bootloader on a SimulatedCard. Register handlers for the autoloader
 * control, descriptor and data registers, for 0x3044 and for GS1 all feed one shared State. That
 * State checks each step the driver takes and records anything out of protocol as a text fault
 * instead of failing the call. The driver pushes words through the data register, starts two
 * autoloader stages, then streams tile images by writing marks to GS1. A mark is taken only when a
 * later GS1 read clears it, and only then is the attached transport buffer parsed into per-tile
 * payloads; compare_loaded_images checks those payloads against a package.
 */
#include "ipu_driver_testing/card_loader.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace ipu_driver_testing {

namespace {

// The card's side of the protocol, written out here rather than taken from the driver.
constexpr uint32_t control_register = 0x2068;
constexpr uint32_t descriptor_register = 0x206C;
constexpr uint32_t data_register = 0x2070;
constexpr uint32_t busy = 0x100;
constexpr uint32_t gs1 = 0x302C;
constexpr uint32_t host_buffer_register = 0x3044;
constexpr uint32_t host_buffer_enable = 0x800;

// The exchange buffers while tiles are streamed: instances 0 to 7 operational (request id 0),
// 8 to 15 parked (request id 63), CCSR bits 1 and 10 clear.
constexpr uint32_t ccsr = 0x2000;
constexpr uint32_t ccsr_parked_bits = 0x402;
constexpr uint32_t primary_operational = 0x2;
constexpr uint32_t parked = 0x7FFFFFA;
// Instances 0 to 7 and 8 to 15 lie in two separate register blocks, each step 0x400 apart; for
// example, instance 3 is 0x6004 and instance 9 is 0x1BC04.
uint32_t exchange_buffer_register(uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

constexpr uint32_t transport_index = 0;
constexpr uint64_t transport_size = 0x2842000;
// The 64-slot table of 8 bytes per slot ends at byte 512, and the bytes from there up to the first
// frame at 4096 must stay zero.
constexpr uint32_t header_end = 512;
constexpr uint32_t frames_start = 4096;
// Each frame is a 16-byte header, then 992 payload bytes, then 16 trailing bytes of 0xFF.
constexpr uint32_t frame_size = 1024;
constexpr uint32_t payload_size = 992;
constexpr uint32_t last_frame = 0x08000000;
// A slot with fewer frames is a fault; 17 frames carry 16864 payload bytes, enough for the
// 16692-byte padded image that compare_loaded_images expects.
constexpr uint32_t min_frames = 17;

// Reads a little-endian 32-bit word byte by byte, so alignment does not matter; p must have 4
// readable bytes.
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Compared a block at a time: a whole transport buffer is checked after every batch.
bool all_bytes(std::span<const uint8_t> bytes, uint8_t value) {
  // The reference block is filled once per call. A final partial block compares only its remaining
  // n bytes, and an empty span counts as a match.
  static constexpr std::size_t block = 4096;
  std::array<uint8_t, block> expected;
  expected.fill(value);
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::size_t n = std::min(block, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, expected.data(), n) != 0) return false;
  }
  return true;
}

// Idle lasts until a control write of 0, Collecting while bootloader words arrive, FirstStarted
// after the first start and Booted after the second.
enum class Stage : uint8_t { Idle, Collecting, FirstStarted, Booted };

}  // namespace

// Shared by every register handler the bootloader installs and by its accessors, so settings made
// through the accessors take effect in the handlers at once.
struct SimulatedBootloader::State {
  // Autoloader.
  std::vector<uint32_t> words;
  uint32_t control = 0;
  uint32_t descriptor = 0;
  Stage stage = Stage::Idle;
  // busy_reads is how many control reads report busy after each start, and busy_left is how many
  // are left now; empty means busy forever, so a polling driver runs out of virtual time.
  std::optional<uint32_t> busy_reads = 0;
  std::optional<uint32_t> busy_left = 0;
  // The tile count decoded from the second autoloader start; empty until then, and cleared again
  // by a control write of 0.
  std::optional<uint32_t> booted;
  bool host_buffers_enabled = false;  // 0x3044 <- 0x800 since the bootloader was booted

  // Marks.
  uint32_t mark = 0;
  bool pending = false;
  uint32_t clear_after = 0;
  uint32_t reads_left = 0;
  // Index into mark_writes of the one write the tile side never takes, which leaves GS1 holding
  // that mark.
  std::optional<std::size_t> stall_index;
  std::size_t mark_reads = 0;
  // The 1-based count of GS1 reads that reach the handler, paired with the errno to inject at that
  // count.
  std::optional<std::pair<std::size_t, int>> failing_read;
  std::vector<uint32_t> mark_writes;

  // Loading.
  std::vector<Batch> batches;
  bool sentinel = false;
  std::optional<uint32_t> final_mark;
  std::map<uint32_t, std::vector<uint8_t>> received;
  std::vector<std::string> faults;

  void fault(std::string text) { faults.push_back(std::move(text)); }

  // An empty busy_left counts as busy, matching what read_control reports.
  bool autoloader_busy() const { return !busy_left || *busy_left > 0; }

  // Each busy read uses up one of busy_left. With busy_reads 2, the first two reads after a start
  // report busy and the third reads clear; the busy bit is ORed over the last written control
  // value.
  uint32_t read_control() {
    if (!busy_left) return control | busy;
    if (*busy_left > 0) {
      --*busy_left;
      return control | busy;
    }
    return control & ~busy;
  }

  void write_control(uint32_t value) {
    control = value;
    // A control write of 0 resets the autoloader for a fresh push: collected words, stage, boot
    // result and the 0x3044 enable all start over, and busy clears at once.
    if (value == 0) {
      busy_left = 0;
      words.clear();
      stage = Stage::Collecting;
      booted.reset();
      host_buffers_enabled = false;
      return;
    }
    // These faults return early, so a start without the busy bit, or one made during a busy
    // period, does not advance the stage.
    if (!(value & busy)) return fault(fmt::format("autoloader control 0x{:x} without the start bit", value));
    if (autoloader_busy()) return fault(fmt::format("autoloader start 0x{:x} while busy", value));
    busy_left = busy_reads;
    // Worked example: 512 words give length 2048, blocks 2 and a last-word field of 511 & 0x3F =
    // 63, so the first start must carry descriptor 0x2000800 and value 0x10013F.
    const auto length = static_cast<uint32_t>(words.size() * 4);
    const uint32_t blocks = length / 1024;
    const uint32_t last_word = (static_cast<uint32_t>(words.size()) - 1) & 0x3F;
    if (words.empty() || length % 1024 != 0) fault(fmt::format("autoloader started on {} bytes", length));
    if ((value & 0x3F) != last_word) fault(fmt::format("autoloader last-word field in 0x{:x}", value));
    // Both stages use the same collected words, because only a control write of 0 clears them and
    // data writes after the first start are faults.
    if (stage == Stage::Collecting) {
      if (descriptor != ((blocks * 1024) | 0x2000000) || (value & ~0x3Fu) != 0x100100)
        fault(fmt::format("first autoloader stage 0x{:x} with descriptor 0x{:x}", value, descriptor));
      stage = Stage::FirstStarted;
    } else if (stage == Stage::FirstStarted) {
      if (descriptor != (blocks | 0x209C000) || (value & 0xFFF000C0) != 0)
        fault(fmt::format("second autoloader stage 0x{:x} with descriptor 0x{:x}", value, descriptor));
      // The tile count is the 11-bit field above bit 8, plus one: a second start of 0x7F3F gives
      // ((0x7F3F >> 9) & 0x7FF) + 1 = 64 tiles, which take then expects as one batch.
      booted = ((value >> 9) & 0x7FF) + 1;
      stage = Stage::Booted;
    } else {
      fault(fmt::format("autoloader start 0x{:x} out of order", value));
    }
  }

  void write_mark(uint32_t value) {
    const std::size_t index = mark_writes.size();
    mark_writes.push_back(value);
    if (pending) fault(fmt::format("mark {} written while mark {} was pending", value, mark));
    mark = value;
    // A mark is pending only when its low 16 bits are non-zero and its index is not the stalled
    // one; a zero or stalled mark is never taken. Every write restarts reads_left from
    // clear_after.
    pending = (value & 0xFFFF) != 0 && stall_index != index;
    reads_left = clear_after;
  }

  uint32_t read_mark(SimulatedCard& card) {
    // The card fails an access before it reaches this handler, so the fault is armed one read early.
    if (failing_read && failing_read->first == ++mark_reads) card.fail_register(gs1, failing_read->second);
    // With clear_after 0, the first read after the write takes the mark and returns 0; with
    // clear_after 2, two reads return the mark and the third takes it. Taking happens on a read,
    // so the transport buffer is inspected just as the driver would see GS1 clear.
    if (pending) {
      if (reads_left == 0) {
        take(card, mark);
        mark = 0;
        pending = false;
      } else {
        --reads_left;
      }
    }
    return mark;
  }

  // What the bootloader needs of the card before it reads the transport buffer.
  void check_streaming_state(SimulatedCard& card, const std::string& what) {
    if (!host_buffers_enabled) fault(fmt::format("{} without 0x3044 <- 0x800 after the bootloader was booted", what));
    // Compares the card's plain cells for all 16 instances and for CCSR against the fixed
    // streaming values, reporting each mismatch separately.
    for (uint32_t instance = 0; instance < 16; ++instance) {
      const uint32_t expected = instance < 8 ? primary_operational : parked;
      const uint32_t value = card.cell(exchange_buffer_register(instance));
      if (value != expected)
        fault(fmt::format("{}: exchange buffer {} holds 0x{:x}, expected 0x{:x}", what, instance, value, expected));
    }
    if (card.cell(ccsr) & ccsr_parked_bits) fault(fmt::format("{}: CCSR 0x{:x} not parked", what, card.cell(ccsr)));
  }

  std::span<const uint8_t> transport(SimulatedCard& card) {
    // The transport buffer is attachment index 0. Its bytes are read through the host address the
    // card decoded, bounded by the attached size; a missing attachment yields an empty span, which
    // take_batch reports as no buffer.
    auto found = card.attachments().find(transport_index);
    if (found == card.attachments().end()) {
      fault("no transport buffer attached");
      return {};
    }
    if (found->second.size != transport_size) fault(fmt::format("transport buffer of {} bytes", found->second.size));
    return {reinterpret_cast<const uint8_t*>(found->second.address), found->second.size};
  }

  // The tile side takes the mark: a batch, the execute sentinel, the final mark, or the application's.
  void take(SimulatedCard& card, uint32_t value) {
    if (!booted) return fault(fmt::format("mark {} before the bootloader was booted", value));
    // booted / 64 batches come before the sentinel. For 64 tiles that is one batch of mark 1, then
    // the sentinel mark 1 with an all-0xFF buffer, then a final mark whose value is only recorded.
    const uint32_t expected_batches = *booted / 64;
    if (batches.size() < expected_batches) {
      if (value != 1) fault(fmt::format("batch mark {}", value));
      check_streaming_state(card, fmt::format("batch {}", batches.size()));
      take_batch(transport(card));
    } else if (!sentinel) {
      if (value != 1) fault(fmt::format("execute sentinel mark {}", value));
      check_streaming_state(card, "execute sentinel");
      const auto buffer = transport(card);
      if (!all_bytes(buffer, 0xFF)) fault("execute sentinel buffer is not all 0xFF");
      sentinel = true;
    } else if (!final_mark) {
      final_mark = value;
    }
    // Later marks belong to the running application.
  }

  void take_batch(std::span<const uint8_t> buffer) {
    const std::size_t number = batches.size();
    // The batch is recorded before any check, so even a malformed buffer counts towards
    // expected_batches and the next mark moves on.
    Batch& batch = batches.emplace_back();
    if (buffer.size() < frames_start) return fault(fmt::format("batch {}: no transport buffer", number));
    if (!all_bytes(buffer.subspan(header_end, frames_start - header_end), 0))
      fault(fmt::format("batch {}: header area not zero after the table", number));
    uint64_t expected_offset = frames_start;
    // Each of the 64 slots is an (offset, count) pair of little-endian words. Each slot's frames
    // must start where the previous slot's frames ended, beginning at 4096.
    for (uint32_t slot = 0; slot < 64; ++slot) {
      const uint32_t offset = u32(buffer.data() + 8 * slot);
      const uint32_t count = u32(buffer.data() + 8 * slot + 4);
      batch.entries[slot] = {offset, count};
      const std::string where = fmt::format("batch {} slot {}", number, slot);
      if (offset != expected_offset) fault(fmt::format("{}: frames at {}, expected {}", where, offset, expected_offset));
      if (count < min_frames) fault(fmt::format("{}: {} frames", where, count));
      // A zero count, or frames running past the buffer, ends the batch here, since the frame loop
      // would otherwise read outside the span; the 64-bit sum keeps offset plus count times 1024
      // from wrapping.
      if (count == 0 || uint64_t{offset} + uint64_t{count} * frame_size > buffer.size()) {
        fault(fmt::format("{}: frames outside the buffer", where));
        return;
      }
      const uint8_t* first = buffer.data() + offset;
      // The tile number comes from the first frame, and every later frame of the slot must repeat
      // it.
      const uint32_t tile = u32(first + 4);
      std::vector<uint8_t> payload;
      payload.reserve(std::size_t{count} * payload_size);
      for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* frame = first + std::size_t{k} * frame_size;
        // Frame indices count from 0, and only the slot's last frame carries the last_frame flag.
        const uint32_t flag = k + 1 == count ? last_frame : 0;
        if (u32(frame) != k || u32(frame + 4) != tile || u32(frame + 8) != flag || u32(frame + 12) != 0)
          fault(fmt::format("{} frame {}: header {:x} {:x} {:x} {:x}", where, k, u32(frame), u32(frame + 4),
                            u32(frame + 8), u32(frame + 12)));
        // Bytes 1008 to 1023 of each frame form the trailer.
        if (!all_bytes({frame + 16 + payload_size, frame_size - 16 - payload_size}, 0xFF))
          fault(fmt::format("{} frame {}: trailer not 0xFF", where, k));
        payload.insert(payload.end(), frame + 16, frame + 16 + payload_size);
      }
      if (received.contains(tile)) fault(fmt::format("{}: tile {} loaded twice", where, tile));
      // A tile loaded a second time is a fault, and its newer payload replaces the earlier one.
      received[tile] = std::move(payload);
      batch.tiles.push_back(tile);
      // Slot 0 at 4096 with 17 frames moves the expected offset to 4096 + 17 * 1024 = 21504.
      expected_offset = uint64_t{offset} + uint64_t{count} * frame_size;
    }
    // Everything from the end of the last slot's frames to the end of the buffer must be zero.
    if (!all_bytes(buffer.subspan(expected_offset), 0)) fault(fmt::format("batch {}: bytes after the frames", number));
  }
};

SimulatedBootloader::SimulatedBootloader(SimulatedCard& card) : state_(std::make_shared<State>()) {
  // Each handler keeps its own copy of the shared_ptr, so the State lives as long as the
  // bootloader or any installed handler. These registers take the new handlers outright, except
  // 0x3044, which wraps whatever handled it before.
  std::shared_ptr<State> state = state_;
  card.on_registers(control_register, control_register,
                    SimulatedCard::RegisterHandler{
                        [state](SimulatedCard&, uint32_t) { return state->read_control(); },
                        [state](SimulatedCard&, uint32_t, uint32_t value) { state->write_control(value); },
                    });
  card.on_registers(descriptor_register, descriptor_register,
                    SimulatedCard::RegisterHandler{
                        [state](SimulatedCard&, uint32_t) { return state->descriptor; },
                        [state](SimulatedCard&, uint32_t, uint32_t value) {
                          if (state->autoloader_busy())
                            state->fault(fmt::format("autoloader descriptor 0x{:x} written while busy", value));
                          state->descriptor = value;
                        },
                    });
  card.on_registers(data_register, data_register,
                    SimulatedCard::RegisterHandler{
                        [state](SimulatedCard&, uint32_t) { return 0u; },
                        [state](SimulatedCard&, uint32_t, uint32_t value) {
                          // Words written outside Collecting are faulted but still appended.
                          if (state->stage != Stage::Collecting) state->fault("autoloader data outside a push");
                          state->words.push_back(value);
                        },
                    });
  // Passes the write on to whatever handled the register before, or to its plain cell.
  card.on_registers(host_buffer_register, host_buffer_register,
                    SimulatedCard::RegisterHandler{
                        [state, previous = card.register_handler(host_buffer_register)](SimulatedCard& c, uint32_t at) {
                          // previous is looked up when the bootloader is built, so only behaviour
                          // installed before it is chained.
                          return previous && previous->read ? previous->read(c, at) : c.cell(at);
                        },
                        [state, previous = card.register_handler(host_buffer_register)](SimulatedCard& c, uint32_t at,
                                                                                        uint32_t value) {
                          if (previous && previous->write)
                            previous->write(c, at, value);
                          else
                            c.set_cell(at, value);
                          // The enable counts only after the second autoloader stage. A write
                          // before boot is passed on but not remembered, and a control write of 0
                          // clears the flag again.
                          if (value == host_buffer_enable && state->booted) state->host_buffers_enabled = true;
                        },
                    });
  card.on_registers(gs1, gs1,
                    SimulatedCard::RegisterHandler{
                        [state](SimulatedCard& card, uint32_t) { return state->read_mark(card); },
                        [state](SimulatedCard&, uint32_t, uint32_t value) { state->write_mark(value); },
                    });
}

// Sets the remaining count as well, so control reads report busy from now on, not only after the
// next start.
void SimulatedBootloader::autoloader_busy_for(std::optional<uint32_t> reads) {
  state_->busy_reads = reads;
  state_->busy_left = reads;
}

// Takes effect from the next mark write, since write_mark copies clear_after into reads_left.
void SimulatedBootloader::clear_marks_after(uint32_t reads) { state_->clear_after = reads; }

void SimulatedBootloader::stall_at_mark_write(std::size_t index) { state_->stall_index = index; }

void SimulatedBootloader::fail_mark_read(std::size_t index, int error_number) {
  state_->failing_read = std::pair(index, error_number);
}

// The collected words as little-endian bytes in push order; empty after a control write of 0.
std::vector<uint8_t> SimulatedBootloader::pushed_bootloader() const {
  std::vector<uint8_t> bytes;
  for (uint32_t word : state_->words)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  return bytes;
}

std::optional<uint32_t> SimulatedBootloader::booted_tiles() const { return state_->booted; }

const std::vector<uint32_t>& SimulatedBootloader::mark_writes() const { return state_->mark_writes; }

const std::vector<SimulatedBootloader::Batch>& SimulatedBootloader::batches() const { return state_->batches; }

bool SimulatedBootloader::execute_sentinel_taken() const { return state_->sentinel; }

std::optional<uint32_t> SimulatedBootloader::final_mark() const { return state_->final_mark; }

const std::map<uint32_t, std::vector<uint8_t>>& SimulatedBootloader::received() const { return state_->received; }

const std::vector<std::string>& SimulatedBootloader::faults() const { return state_->faults; }

std::vector<std::string> compare_loaded_images(const SimulatedBootloader& bootloader,
                                               const ipu_package::Application& app) {
  // Checks both directions: every package tile must have arrived with the right bytes, and every
  // received tile must belong to the package. An empty result means a match.
  std::vector<std::string> mismatches;
  const auto& received = bootloader.received();
  for (const ipu_package::TileImage& tile : app.tiles) {
    auto got = received.find(tile.physical_tile);
    if (got == received.end()) {
      mismatches.push_back(fmt::format("tile {}: nothing received", tile.physical_tile));
      continue;
    }
    auto image = app.tile_image(tile.physical_tile);
    if (!image) {
      mismatches.push_back(fmt::format("tile {}: {}", tile.physical_tile, image.error().to_string()));
      continue;
    }
    const std::vector<uint8_t>& bytes = got->second;
    // The image is padded to 16692 bytes before framing, and every frame carries 992 bytes.
    const std::size_t padded = std::max<std::size_t>(image->size(), 16692);
    // For a 10000-byte image: padded to 16692, rounded up to 17 frames of 992, so 16864 bytes are
    // expected, and the last 6864 of them must be zero.
    const std::size_t expected_size = (padded + payload_size - 1) / payload_size * payload_size;
    // The size test runs first, and expected_size is never below the image size, so std::equal and
    // subspan never run past the received bytes.
    if (bytes.size() != expected_size || !std::equal(image->begin(), image->end(), bytes.begin()) ||
        !all_bytes(std::span(bytes).subspan(image->size()), 0))
      mismatches.push_back(fmt::format("tile {}: received {} bytes that differ from its {}-byte image",
                                       tile.physical_tile, bytes.size(), image->size()));
  }
  for (const auto& [tile, bytes] : received) {
    const bool known = std::any_of(app.tiles.begin(), app.tiles.end(),
                                   [tile = tile](const ipu_package::TileImage& t) { return t.physical_tile == tile; });
    if (!known) mismatches.push_back(fmt::format("tile {}: received but not in the package", tile));
  }
  return mismatches;
}

}  // namespace ipu_driver_testing
