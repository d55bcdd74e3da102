#pragma once
// The one error class of ipu_exchange: every encoder, topology lookup, row builder, program builder
// and host transfer planner fails with one of these seven variants. None wraps a cause.

#include <cstdint>
#include <string_view>

#include "ipu_common/error.hpp"

namespace ipu_exchange {

// Largest number of words one exchange transfer carries.
inline constexpr uint32_t max_exchange_words = 4148;

enum class ExchangeErrorKind : uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

class ExchangeError : public ipu_common::Error<ExchangeError, ExchangeErrorKind,
                                               uint16_t,               // Tile: the logical tile
                                               ipu_common::NoPayload,  // DuplicateTile
                                               uint32_t,               // Count: the word count
                                               ipu_common::NoPayload,  // ReceiverSet
                                               std::string_view,       // Schedule: a fixed detail literal
                                               uint32_t,               // Address: the byte address
                                               ipu_common::NoPayload>  // HostPacket
{
 public:
  using Kind = ExchangeErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Tile", "logical tile {} is out of range"},
      {"DuplicateTile", "exchange endpoints must be distinct"},
      {"Count", "exchange count {} is outside 1..=4148"},
      {"ReceiverSet", "invalid multicast receiver set"},
      {"Schedule", "exchange schedule is not encodable: {}"},
      {"Address", "tile address 0x{:x} is not encodable"},
      {"HostPacket", "host exchange address or length is not encodable"},
  };

  static constexpr ExchangeError tile(uint16_t logical_tile) { return ExchangeError(at<Kind::Tile>, logical_tile); }
  static constexpr ExchangeError duplicate_tile() { return ExchangeError(at<Kind::DuplicateTile>); }
  static constexpr ExchangeError count(uint32_t words) { return ExchangeError(at<Kind::Count>, words); }
  static constexpr ExchangeError receiver_set() { return ExchangeError(at<Kind::ReceiverSet>); }
  // The detail is a fixed literal naming the operand or rule that failed; it is not copied, so the error
  // stays trivially copyable.
  static constexpr ExchangeError schedule(std::string_view detail) { return ExchangeError(at<Kind::Schedule>, detail); }
  static constexpr ExchangeError address(uint32_t byte_address) {
    return ExchangeError(at<Kind::Address>, byte_address);
  }
  static constexpr ExchangeError host_packet() { return ExchangeError(at<Kind::HostPacket>); }

  // Payloads; each is meaningful only for its own variant (0 or empty otherwise).
  constexpr uint16_t logical_tile() const { return value_or<Kind::Tile>(uint16_t{0}); }
  constexpr uint32_t word_count() const { return value_or<Kind::Count>(0u); }
  constexpr uint32_t byte_address() const { return value_or<Kind::Address>(0u); }
  constexpr std::string_view detail() const { return value_or<Kind::Schedule>(std::string_view{}); }

 private:
  using Error::Error;
  template <Kind K, class T>
  constexpr T value_or(T none) const {
    const auto* value = payload_if<K>();
    return value ? *value : none;
  }
};

}  // namespace ipu_exchange
