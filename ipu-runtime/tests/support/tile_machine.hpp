#pragma once
// A tiny interpreter of the tile instruction words that generated template code uses (ld32, st32,
// setzi, add, brz, call, branch and the synchronisation word), for tests that run emitted code
// against records in memory. Addresses registered as externals (the worker barrier, kernels,
// exchange plans) are not executed: reaching one records an event and returns through the link
// register that the caller's contract names.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ipu_runtime::testing {

class TileMachine {
 public:
  enum class ExternalKind { Barrier, Kernel, Plan };
  struct Event {
    ExternalKind kind;
    std::string name;              // kernel symbol, or empty
    uint32_t address = 0;          // entry reached
    std::vector<uint32_t> regs;    // m0..m15 on entry
    std::vector<uint32_t> words;   // the first four memory words at the entry, as they were then
  };

  uint32_t reg[16] = {};
  std::map<uint32_t, uint32_t> memory;  // word address (byte address, multiple of 4) -> word
  std::vector<Event> events;
  std::size_t syncs = 0;

  void load(uint32_t base, const std::vector<uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) memory[base + 4 * static_cast<uint32_t>(i)] = words[i];
  }
  void external(uint32_t address, ExternalKind kind, std::string name = {}) { externals_[address] = {kind, name}; }

  // Runs from `pc` until control reaches `stop`; nothing on success, else a description of the fault.
  std::optional<std::string> run(uint32_t pc, uint32_t stop, std::size_t max_steps = 100000) {
    for (std::size_t n = 0; n < max_steps; ++n) {
      reg[15] = 0;
      if (pc == stop) return std::nullopt;
      if (auto ext = externals_.find(pc); ext != externals_.end()) {
        std::vector<uint32_t> words;
        for (uint32_t k = 0; k < 4; ++k) {
          const auto word = memory.find(pc + 4 * k);
          words.push_back(word == memory.end() ? 0 : word->second);
        }
        events.push_back({ext->second.first, ext->second.second, pc, std::vector<uint32_t>(reg, reg + 16), words});
        pc = reg[ext->second.first == ExternalKind::Barrier ? 7 : 10];
        continue;
      }
      const auto found = memory.find(pc);
      if (found == memory.end()) return "no code at " + hex(pc);
      const uint32_t w = found->second;
      const uint32_t a = (w >> 20) & 0xF;
      const uint32_t b = (w >> 16) & 0xF;
      const uint32_t c = (w >> 12) & 0xF;
      uint32_t next = pc + 4;
      if (w == 0x41800003) {
        ++syncs;
      } else if ((w >> 24) == 0x01) {  // ld32 b := [a + c + 4 * offset]
        const uint32_t address = reg[a] + reg[c] + 4 * (w & 0xFFF);
        const auto word = memory.find(address);
        if (word == memory.end()) return "load from unwritten " + hex(address) + " at " + hex(pc);
        reg[b] = word->second;
      } else if ((w >> 24) == 0x4F) {  // st32 [a + c + 4 * offset] := b
        memory[reg[a] + reg[c] + 4 * (w & 0xFFF)] = reg[b];
      } else if ((w >> 24) == 0x19) {  // setzi a := imm20
        reg[a] = w & 0xFFFFF;
      } else if ((w >> 24) == 0x22) {  // add b := a + simm16
        reg[b] = reg[a] + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF)));
      } else if ((w >> 24) == 0x13) {  // brz a, target
        if (reg[a] == 0) next = (w & 0xFFFFF) << 2;
      } else if ((w >> 24) == 0x18) {  // call target, link a
        reg[a] = pc + 4;
        next = (w & 0xFFFFF) << 2;
      } else if ((w & 0xFF0FFFFF) == 0x43000000) {  // br a
        next = reg[a];
      } else {
        return "unknown word " + hex(w) + " at " + hex(pc);
      }
      pc = next;
    }
    return std::string("step limit reached");
  }

 private:
  static std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
  }
  std::map<uint32_t, std::pair<ExternalKind, std::string>> externals_;
};

}  // namespace ipu_runtime::testing
