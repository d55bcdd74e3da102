#pragma once
// The tile side of the host session on a simulated card, for tests only.
//
// It follows the session's protocol as the tile runtime sees it and holds the host to it:
//   - booting: until the host writes the package's startup mark to GS1 (the loader's last mark),
//     which the application takes (GS1 back to 0);
//   - loaded: the next GS1 <- 1, preceded by 0x3044 <- 0x800, is the startup rendezvous, taken at once;
//   - rendezvous: the host detaches all buffers and attaches the pages, each attach preceded by its
//     own 0x3044 <- 0x800; at the next acknowledgement on GS2 the tile side checks that the pages came
//     in the attach order, each with its page's size on a system page boundary;
//   - started: the first acknowledgement of a call reads the command word and the call's input
//     slices from the attached pages; each acknowledgement is one phase; once the last phase is taken
//     the tile side writes the call's output image (from `respond_with`) into the output slices;
//   - finished: later acknowledgements are taken without further meaning.
// An accepted acknowledgement is cleared from GS2 after a number of reads; one that breaks the
// protocol (also one written while GS2 still holds the last) is recorded as a fault and never
// cleared, so the host times out as it would on a card.
//
// It wraps the card's GS1, 0x3044, attach and detach-all behaviours (so it can be added after
// others) and owns GS2 from its creation on. Its state lives with the card's handlers: the object is
// only a view and may go before the card.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_driver_testing/simulated_card.hpp"
#include "ipu_package/application.hpp"

namespace ipu_driver_testing {

class CardSession {
 public:
  enum class Stage : uint8_t { Booting, Loaded, Rendezvous, Started, InCall, Finished };

  // A call's output image from the input image the tile side read.
  using Respond =
      std::function<std::vector<uint8_t>(const ipu_package::HostCall& call, std::span<const uint8_t> input)>;

  CardSession(SimulatedCard& card, ipu_package::HostExchange protocol);

  // Without one the tile side writes no outputs.
  void respond_with(Respond respond);
  // The acknowledgement of this phase (counted from 0) of a call is never cleared.
  void stall_at_phase(uint32_t phase);
  // The attach at this position of the session's attach sequence (from 0) is refused with the error.
  void fail_attach(std::size_t position, int error_number);
  // Reads of GS2 that still return an accepted acknowledgement before the tile side clears it
  // (1 by default: the host's read-back of its write sees it, the next read sees 0).
  void set_acknowledge_reads(uint32_t reads);

  Stage stage() const;
  // Pages in the order they were attached since the last detach-all of the rendezvous.
  const std::vector<uint32_t>& attached_order() const;
  // Protocol breaches the tile side saw, in order; empty when the host kept to the protocol.
  const std::vector<std::string>& faults() const;
  // The command word and input image of the running or finished call.
  std::optional<uint32_t> command() const;
  const std::vector<uint8_t>& input() const;
  // Acknowledgements of call phases taken and cleared.
  uint32_t phases_taken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipu_driver_testing
