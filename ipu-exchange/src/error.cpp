/*
 * Renders an ExchangeError as text in two forms. to_string gives a readable message, and
 * debug_string gives a constructor-like form such as Tile(5). operator<< streams the readable
 * form. Both functions switch on the error kind and read either the numeric value or, for
 * Schedule, the detail text.
 */
#include "ipu_exchange/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_exchange {

// The Count message names the whole inclusive range, so a count of 0 and one above
// max_exchange_words read alike apart from the number.
std::string ExchangeError::to_string() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, max_exchange_words);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", detail_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Any kind without a case above ends here and yields an empty string.
  return {};
}

std::string ExchangeError::debug_string() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      // Unlike the other kinds, the detail text is passed through ipu_common::debug_string rather
      // than inserted as it is.
      return "Schedule(" + ipu_common::debug_string(detail_) + ")";
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) { return out << error.to_string(); }

}  // namespace ipu_exchange
