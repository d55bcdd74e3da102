#pragma once
// The one error class of ipu_exchange: every encoder, topology lookup, row builder, program builder
// and host transfer planner fails with one of these seven variants.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ipu_exchange {

// Largest number of words one exchange transfer carries.
inline constexpr uint32_t max_exchange_words = 4148;

class ExchangeError {
 public:
  // In declaration order of the variants; none wraps a cause.
  enum class Kind : uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  // "logical tile {id} is out of range"
  static constexpr ExchangeError tile(uint16_t logical_tile) { return {Kind::Tile, logical_tile, {}}; }
  // "exchange endpoints must be distinct"
  static constexpr ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  // "exchange count {n} is outside 1..=4148"
  static constexpr ExchangeError count(uint32_t words) { return {Kind::Count, words, {}}; }
  // "invalid multicast receiver set"
  static constexpr ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  // "exchange schedule is not encodable: {detail}". The detail is a fixed literal naming the operand
  // or rule that failed; it is not copied, so the error stays trivially copyable.
  static constexpr ExchangeError schedule(std::string_view detail) { return {Kind::Schedule, 0, detail}; }
  // "tile address 0x{address:x} is not encodable"
  static constexpr ExchangeError address(uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
  // "host exchange address or length is not encodable"
  static constexpr ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  constexpr Kind kind() const { return kind_; }
  // Payloads; each is meaningful only for its own variant (0 or empty otherwise).
  constexpr uint16_t logical_tile() const { return kind_ == Kind::Tile ? static_cast<uint16_t>(value_) : 0; }
  constexpr uint32_t word_count() const { return kind_ == Kind::Count ? value_ : 0; }
  constexpr uint32_t byte_address() const { return kind_ == Kind::Address ? value_ : 0; }
  constexpr std::string_view detail() const { return detail_; }

  // Display text.
  std::string to_string() const;
  // Variant name, then the payload in parentheses: numbers in decimal, the detail quoted.
  std::string debug_string() const;

  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr ExchangeError(Kind kind, uint32_t value, std::string_view detail)
      : kind_(kind), value_(value), detail_(detail) {}

  Kind kind_;
  uint32_t value_;
  std::string_view detail_;
};

std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace ipu_exchange
