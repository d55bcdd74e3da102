/*
 * Turns the static host layout's transfers into per-tile host phase code and packet data.
 * HostPhases::build numbers the phases (inputs first, then outputs) and indexes, for each physical
 * tile, the phases in which it is the transfer's target or its request tile.
 * layout_tile_host_plans then gives one tile provisional addresses after its exchange plans: a
 * shared idle plan, deduplicated plans and packets for its active phases, one run table per run of
 * consecutive phases, and a run state block. write_static_host_plans later rebuilds the same words
 * and writes them, with the run descriptors, at those addresses, failing if a packet's size no
 * longer matches the layout.
 */
#include "lib/host_layout/host_plans.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/host_transfer.hpp"
#include "ipu_exchange/instructions.hpp"

namespace ipu_runtime {

namespace {

// The idle plan: sans 1, the host phase synchronisation, return through m10.
constexpr uint32_t idle_plan_words[] = {ipu_exchange::sans(1), 0x41800001, ipu_exchange::return_word};
constexpr uint32_t idle_plan_bytes = sizeof(idle_plan_words);
// The request mask of a target that is its own request tile (request slot 0).
constexpr uint32_t own_request_mask[] = {1, 0};

// Which part of a host phase a tile plays: both the transfer's target and its own request tile,
// only one of them, or neither.
enum class HostRole : uint8_t { Combined, RequestOnly, TargetOnly, Idle };

struct RolePlan {
  HostRole role;
  HostPhaseInstructions instructions;
};

// Chooses the tile's role from the transfer's host hierarchy and builds its plan and packet. The
// target program is assembled before the role is known, so an error there fails every role, idle
// included. Its packets are addressed at packet_address shifted by the gap between the target and
// the shared packet addresses.
Result<RolePlan> role_plan(uint16_t tile, const StaticHostTransfer& transfer, uint32_t packet_address) {
  const auto target_packets = ipu_common::add(packet_address, host_target_packet_address - host_packet_address);
  if (!target_packets) return std::unexpected(ipu_exchange::ExchangeError::host_packet());
  ipu_exchange::TileToHostProgram target = IPU_TRY(host_target_program(transfer, *target_packets));
  const ipu_exchange::HostHierarchy hierarchy = IPU_TRY(ipu_exchange::host_hierarchy(transfer.physical_tile));
  const uint16_t target_tile = transfer.physical_tile;
  const uint16_t request_tile = hierarchy.xreq_physical_tile;

  // A target that is its own request tile carries one packet: the request mask leads and the
  // target's packet words follow.
  if (request_tile == target_tile && tile == target_tile) {
    std::vector<uint32_t> packet(std::begin(own_request_mask), std::end(own_request_mask));
    packet.insert(packet.end(), target.packet_words.begin(), target.packet_words.end());
    return RolePlan{HostRole::Combined,
                    {IPU_TRY(ipu_exchange::wrap_combined_host_operation(target_tile, target.instructions, packet_address)),
                     std::move(packet)}};
  }
  // A request tile that is not the target issues the request for target_tile and does no target
  // work.
  if (tile == request_tile) {
    ipu_exchange::TileToHostProgram request =
        IPU_TRY(ipu_exchange::assemble_host_xreq_program(target_tile, packet_address));
    return RolePlan{HostRole::RequestOnly,
                    {IPU_TRY(ipu_exchange::wrap_host_xreq_operation(tile, request.instructions)),
                     std::move(request.packet_words)}};
  }
  if (tile == target_tile)
    return RolePlan{HostRole::TargetOnly,
                    {IPU_TRY(ipu_exchange::wrap_host_target_operation(tile, target.instructions)),
                     std::move(target.packet_words)}};
  // Neither role: the fixed idle plan, with no packet to copy.
  return RolePlan{HostRole::Idle, {std::vector<uint32_t>(std::begin(idle_plan_words), std::end(idle_plan_words)),
                                   std::nullopt}};
}

// Applies the FNV-1a step once per 32-bit word rather than per byte, so equal plans or packets on
// a tile hash alike.
struct WordsHash {
  std::size_t operator()(const std::vector<uint32_t>& words) const noexcept {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint32_t word : words) hash = (hash ^ word) * 0x100000001b3ull;
    return static_cast<std::size_t>(hash);
  }
};
// Word sequence -> provisional address of the object that holds it on this tile.
using PlacedWords = std::unordered_map<std::vector<uint32_t>, uint32_t, WordsHash>;

// The address of `words` among the objects already placed, or a new object at the cursor.
Result<uint32_t> place_words(PlacedWords& placed, std::vector<uint32_t>&& words, uint32_t& cursor,
                             uint32_t alignment, std::string_view size_message, std::string_view address_message,
                             std::vector<AddressRange>& objects) {
  // An identical sequence already placed is reused: its address is returned, the cursor stays put
  // and the new words are dropped, so phases with equal code or packets share one object.
  if (auto it = placed.find(words); it != placed.end()) return it->second;
  // Otherwise the object starts at the cursor rounded up to `alignment` and takes 4 bytes per
  // word; e.g. 3 words at cursor 0x104 with alignment 8 span [0x108, 0x114) and leave the cursor
  // at 0x114.
  const uint32_t address = IPU_TRY(align_up(cursor, alignment, address_message));
  const uint32_t word_count = IPU_TRY(narrow<uint32_t>(words.size()));
  const auto bytes = ipu_common::mul(word_count, uint32_t{4});
  if (!bytes) return fail(std::string(size_message));
  const auto end = ipu_common::add(address, *bytes);
  if (!end) return fail(std::string(address_message));
  objects.push_back({address, *end});
  placed.emplace(std::move(words), address);
  cursor = *end;
  return address;
}

// The plans' entries of ascending phases, found by walking forward from the last one.
class EntryWalk {
 public:
  // Calls to at() must ask for phases in ascending order: next_ only moves forward, so a lower
  // phase asked after a higher one is not found.
  explicit EntryWalk(std::span<const TileHostPhase> entries) : entries_(entries) {}

  const TileHostPhase* at(uint32_t phase) {
    while (next_ < entries_.size() && entries_[next_].phase < phase) ++next_;
    return next_ < entries_.size() && entries_[next_].phase == phase ? &entries_[next_] : nullptr;
  }

 private:
  std::span<const TileHostPhase> entries_;
  std::size_t next_ = 0;
};

Result<void> write_words(std::span<StaticRegion> regions, uint32_t address, std::span<const uint32_t> words) {
  return write_sparse_region_bytes(regions, address, words_to_bytes(words));
}

}  // namespace

// Phase numbers are indices into transfers_: inputs take 0 to input_count - 1 and outputs follow,
// so a phase below input_count() is an input.
Result<HostPhases> HostPhases::build(const StaticHostLayout& layout) {
  HostPhases phases;
  // Only checks that the total count fits in 32 bits, which makes the phase loop and the cast of
  // input_count_ below valid.
  IPU_TRY(narrow<uint32_t>(uint64_t{layout.inputs.size()} + layout.outputs.size()));
  phases.transfers_.reserve(layout.inputs.size() + layout.outputs.size());
  phases.transfers_.insert(phases.transfers_.end(), layout.inputs.begin(), layout.inputs.end());
  phases.transfers_.insert(phases.transfers_.end(), layout.outputs.begin(), layout.outputs.end());
  phases.input_count_ = static_cast<uint32_t>(layout.inputs.size());

  // Counting pass, then a filling pass in phase order, so each tile's phases come out ascending.
  phases.starts_.assign(std::size_t{ipu_exchange::max_host_tile} + 2, 0);
  // Visits each phase's target tile and, if distinct, its request tile, in ascending phase order;
  // a transfer whose hierarchy cannot be derived marks no tile active.
  const auto for_each_active_tile = [&](auto&& visit) {
    for (uint32_t phase = 0; phase < phases.count(); ++phase) {
      const uint16_t target = phases.transfers_[phase].physical_tile;
      const auto hierarchy = ipu_exchange::host_hierarchy(target);
      if (!hierarchy) continue;
      visit(target, phase);
      if (hierarchy->xreq_physical_tile != target) visit(hierarchy->xreq_physical_tile, phase);
    }
  };
  // starts_ becomes a prefix-sum index: tile t's phases are active_[starts_[t], starts_[t+1]).
  // E.g. phase 0 with target 5 and request tile 4, and phase 1 with target and request tile 5,
  // count 1 at tile 4 and 2 at tile 5, giving starts_[4] = 0, starts_[5] = 1, starts_[6] = 3 and
  // active_ = {0, 0, 1}.
  for_each_active_tile([&](uint16_t tile, uint32_t) { ++phases.starts_[tile + 1]; });
  for (std::size_t tile = 1; tile < phases.starts_.size(); ++tile) phases.starts_[tile] += phases.starts_[tile - 1];
  phases.active_.resize(phases.starts_.back());
  // next[t] is tile t's next free slot; filling in phase order keeps each tile's list ascending,
  // which is_active's binary search and the plan layout rely on.
  std::vector<uint32_t> next(phases.starts_.begin(), phases.starts_.end() - 1);
  for_each_active_tile([&](uint16_t tile, uint32_t phase) { phases.active_[next[tile]++] = phase; });
  return phases;
}

std::span<const uint32_t> HostPhases::active_phases(uint16_t physical_tile) const {
  // A tile beyond the index has no active phases.
  if (std::size_t{physical_tile} + 1 >= starts_.size()) return {};
  return std::span(active_).subspan(starts_[physical_tile], starts_[physical_tile + 1] - starts_[physical_tile]);
}

bool HostPhases::is_active(uint16_t physical_tile, uint32_t phase) const {
  return std::ranges::binary_search(active_phases(physical_tile), phase);
}

// active is in ascending phase order, as layout_tile_host_plans appends it, so a binary search
// finds the entry.
const TileHostPhase* TileHostPlans::find(uint32_t phase) const {
  const auto it = std::ranges::lower_bound(active, phase, {}, &TileHostPhase::phase);
  return it != active.end() && it->phase == phase ? &*it : nullptr;
}

// A phase without an entry on this tile runs the shared idle plan.
uint32_t TileHostPlans::address(uint32_t phase) const {
  const TileHostPhase* entry = find(phase);
  return entry ? entry->address : idle_address;
}

std::optional<HostPacketCopy> TileHostPlans::packet_copy(uint32_t phase) const {
  const TileHostPhase* entry = find(phase);
  return entry ? entry->packet_copy : std::nullopt;
}

std::optional<uint32_t> TileHostPlans::run_table(uint32_t phase) const {
  const TileHostPhase* entry = find(phase);
  return entry ? entry->run_table : std::nullopt;
}

// Uses the same rule as HostPhases::build: the transfer's target and its request tile are active,
// and no tile is when the hierarchy cannot be derived.
bool host_phase_is_active(uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = ipu_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy &&
         (physical_tile == hierarchy->target_physical_tile || physical_tile == hierarchy->xreq_physical_tile);
}

Result<ipu_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            uint32_t packet_address) {
  // Tile-to-host programs also take the host command word's address; host-to-tile programs do not.
  if (transfer.direction == HostDirection::ToHost)
    return IPU_TRY(ipu_exchange::assemble_tile_to_host_target_program(transfer.physical_tile, transfer.tile_address,
                                                                      transfer.host_offset, transfer.bytes,
                                                                      packet_address, host_command_address));
  return IPU_TRY(ipu_exchange::assemble_host_to_tile_target_program(transfer.physical_tile, transfer.tile_address,
                                                                    transfer.host_offset, transfer.bytes,
                                                                    packet_address));
}

Result<HostPhaseInstructions> host_phase_instructions(uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                      uint32_t packet_address) {
  return IPU_TRY(role_plan(physical_tile, transfer, packet_address)).instructions;
}

Result<TileHostPlans> layout_tile_host_plans(uint16_t logical_tile, uint32_t exchange_plan_end,
                                             const ipu_exchange::Topology& topology, const HostPhases& phases) {
  const uint16_t tile = IPU_TRY(topology.physical(logical_tile));
  TileHostPlans plans;
  // The idle plan comes first, at the exchange plans' end rounded up to 64; every phase without an
  // entry uses it.
  const uint32_t base = IPU_TRY(align_up(exchange_plan_end, 64, "static host plan address overflow"));
  const auto idle_end = ipu_common::add(base, idle_plan_bytes);
  if (!idle_end) return fail("static host plan address overflow");
  plans.start = base;
  plans.idle_address = base;
  plans.ordinary_objects.push_back({base, *idle_end});
  // With no phases nothing is written at the idle address, since write_static_host_plans then
  // finds no idle phase, so the cursor does not move past it; the range is still listed.
  uint32_t cursor = phases.count() != 0 ? *idle_end : exchange_plan_end;

  PlacedWords placed_plans;
  PlacedWords placed_packets;
  const std::span<const uint32_t> active = phases.active_phases(tile);
  plans.active.reserve(active.size());
  for (uint32_t phase : active) {
    // Plans are built against host_packet_address, as write_static_host_plans does, so the words
    // hashed and sized here are the ones written later.
    RolePlan role = IPU_TRY(role_plan(tile, phases.transfers()[phase], host_packet_address));
    if (!role.instructions.packet) return fail("active host phase has no packet");
    std::vector<uint32_t>& packet = *role.instructions.packet;
    // Only a target that is not its own request tile receives its packet at the target packet
    // address; combined and request-only tiles use the shared packet address.
    const uint32_t destination = role.role == HostRole::TargetOnly ? host_target_packet_address : host_packet_address;
    // During input phases the host command word and the staging buffer lie above the packets.
    if (phase < phases.input_count() && destination + 4 * uint64_t{packet.size()} > host_command_address)
      return fail("host input packets run past the host command word at 0x50160");
    const uint32_t words = IPU_TRY(narrow<uint32_t>(packet.size()));

    // Plans and packets share one cursor but are deduplicated separately: plans are 8-aligned
    // ordinary objects, packets 4-aligned data objects, so a tile's new objects interleave in
    // phase order.
    const uint32_t plan_address =
        IPU_TRY(place_words(placed_plans, std::move(role.instructions.plan), cursor, 8,
                            "static host plan address overflow", "static host plan address overflow",
                            plans.ordinary_objects));
    const uint32_t packet_address =
        IPU_TRY(place_words(placed_packets, std::move(packet), cursor, 4, "host packet size overflow",
                            "static host packet address overflow", plans.data_objects));
    // Each active entry records a copy of `words` words from its placed source to its destination;
    // run_table is set below, only on a run's first entry.
    plans.active.push_back({phase, plan_address, HostPacketCopy{packet_address, destination, words}, std::nullopt});
  }

  // One run table per maximal run of consecutive active phases; a run never spans inputs and outputs.
  for (std::size_t first = 0; first < plans.active.size();) {
    std::size_t last = first;
    // The run grows while the next active phase is one higher and on the same side of input_count.
    // E.g. active phases 2, 3, 4, 7 with input_count 4 give runs {2, 3}, {4} and {7}, each with
    // its own table.
    while (last + 1 < plans.active.size() && plans.active[last + 1].phase == plans.active[last].phase + 1 &&
           (plans.active[last + 1].phase < phases.input_count()) == (plans.active[last].phase < phases.input_count()))
      ++last;
    // The table holds one descriptor per phase of the run, at the cursor rounded up to 4.
    const uint32_t length = static_cast<uint32_t>(last - first + 1);
    const uint32_t table = IPU_TRY(align_up(cursor, 4, "static host run descriptor address overflow"));
    const auto bytes = ipu_common::mul(length, host_run_descriptor_bytes);
    if (!bytes) return fail("static host run descriptor size overflow");
    const auto end = ipu_common::add(table, *bytes);
    if (!end) return fail("static host run descriptor address overflow");
    plans.active[first].run_table = table;
    plans.data_objects.push_back({table, *end});
    cursor = *end;
    first = last + 1;
  }

  // Objects are known by their provisional start, so the run state must not start at or inside an
  // object before it: without host phases the cursor still sits at the exchange plans' end, below
  // the idle plan, which would make the run state (or the runtime block after it) share the idle
  // plan's start.
  const uint32_t run_state =
      IPU_TRY(align_up(std::max(cursor, *idle_end), 4, "static host run state address overflow"));
  // The run state block is the tile's last host object, and its end is the end of the layout.
  const auto run_state_end = ipu_common::add(run_state, host_run_state_bytes);
  if (!run_state_end) return fail("static host run state address overflow");
  plans.data_objects.push_back({run_state, *run_state_end});
  plans.run_state = run_state;
  plans.end = *run_state_end;
  return plans;
}

// Writes one tile's plans, packets and run tables into its static regions at the addresses
// layout_tile_host_plans gave the same phases.
Result<void> write_static_host_plans(uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                     std::span<StaticRegion> regions) {
  const HostPhases& phases = layout.phases;
  const TileHostPlans& plans = layout.plans;
  const std::span<const StaticHostTransfer> transfers = phases.transfers();
  const std::span<const uint32_t> active = phases.active_phases(physical_tile);

  // Inactive phases all share the idle plan: write it once, at the first of them.
  uint32_t first_idle = 0;
  while (first_idle < active.size() && active[first_idle] == first_idle) ++first_idle;
  // first_idle is the lowest phase missing from the ascending list, the first index where
  // active[i] != i; e.g. active {0, 1, 3} gives 2. If every phase is active there is no idle phase
  // and the idle plan is not written.
  const bool has_idle = first_idle < phases.count();

  // Rebuilds the phase's instructions as the layout did and writes the plan at the entry's
  // address, or at the idle address when the phase has no entry; a packet must match its laid-out
  // copy in word count before it is written at the copy's source.
  const auto write_phase = [&](uint32_t phase, const TileHostPhase* entry) -> Result<void> {
    const HostPhaseInstructions instructions =
        IPU_TRY(host_phase_instructions(physical_tile, transfers[phase], host_packet_address));
    IPU_TRY(write_words(regions, entry ? entry->address : plans.idle_address, instructions.plan));
    if (!instructions.packet) return {};
    if (!entry || !entry->packet_copy) return fail("active host phase has no packet copy");
    const HostPacketCopy& copy = *entry->packet_copy;
    if (copy.words != instructions.packet->size()) return fail("host packet copy size changed after layout");
    return write_words(regions, copy.source, *instructions.packet);
  };
  // The idle plan is written once, just before the first active phase above first_idle, so writes
  // go in phase order; if no such phase follows, it is written after the loop.
  bool idle_written = !has_idle;
  EntryWalk entries(plans.active);
  for (uint32_t phase : active) {
    if (!idle_written && first_idle < phase) {
      IPU_TRY(write_phase(first_idle, plans.find(first_idle)));
      idle_written = true;
    }
    IPU_TRY(write_phase(phase, entries.at(phase)));
  }
  if (!idle_written) IPU_TRY(write_phase(first_idle, plans.find(first_idle)));

  std::vector<uint32_t> descriptors;
  // Each entry with a run table starts a run; its descriptors cover consecutive active phases up
  // to a gap, the last phase or the next entry with its own table, matching the runs laid out,
  // including the input/output split.
  for (std::size_t first = 0; first < plans.active.size(); ++first) {
    const TileHostPhase& table = plans.active[first];
    if (!table.run_table) continue;
    descriptors.clear();
    EntryWalk run(std::span(plans.active).subspan(first));
    auto next_active = std::ranges::lower_bound(active, table.phase);
    for (uint32_t phase = table.phase; phase < phases.count() && next_active != active.end() && *next_active == phase;
         ++phase, ++next_active) {
      const TileHostPhase* entry = run.at(phase);
      if (phase != table.phase && entry && entry->run_table) break;
      const StaticHostTransfer& transfer = transfers[phase];
      // Staging applies only on the transfer's own target tile, whose descriptor names the staged
      // input's real address and its staging buffer; other tiles put zeros there.
      const bool staged = transfer.physical_tile == physical_tile && transfer.copy_destination.has_value();
      if (!entry || !entry->packet_copy) return fail("active host run has no packet copy");
      const HostPacketCopy& copy = *entry->packet_copy;
      const uint32_t staged_words = staged ? transfer.bytes / 4 : 0;
      // Both counts must fit their packed fields: staged words in the low bits beside the select
      // bit, packet words from bit 24 up.
      if (staged_words >= host_staged_words_limit || copy.words >= host_packet_words_limit)
        return fail("host descriptor copy count exceeds packed field");
      uint32_t select = 0;
      // The select bit marks a packet bound for the target packet address; any destination other
      // than these two cannot be encoded.
      if (copy.destination == host_target_packet_address) select = host_packet_select_bit;
      else if (copy.destination != host_packet_address) return fail("host packet destination is not encodable");
      // Five words per phase: plan address, staged copy destination, staging address, packed
      // counts and packet source. E.g. a 6-word packet for the shared address with a 256-byte
      // staged input packs 64 | 6 << 24 = 0x06000040.
      descriptors.insert(descriptors.end(), {entry->address, staged ? *transfer.copy_destination : 0,
                                             staged ? transfer.tile_address : 0,
                                             staged_words | select | copy.words << 24, copy.source});
    }
    IPU_TRY(write_words(regions, *table.run_table, descriptors));
  }
  return {};
}

}  // namespace ipu_runtime
