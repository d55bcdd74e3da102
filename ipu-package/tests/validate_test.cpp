/*
 * Drives Application::validate through a table of edits, each applied to a fresh minimal valid
 * application and paired with its exact invalid-package message, or null when the result must be
 * valid. Cases that hold two faults fix the order of the checks. Missing tiles come first, then
 * device configuration writes, then each tile in turn with its segments and overlaps before a
 * later duplicate, then bindings with their slices, and then the host page table. Other cases pin
 * the tile memory window 0x4C000..0xE8000 and the host call bounds.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ipu_package/application.hpp"

using namespace ipu_package;
using namespace ipu_package::test;

namespace {

// Used to build offsets whose sum with a size wraps past 64 bits.
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

// One tile (12) without segments and one 256-byte blob: valid as it stands.
Application base() {
  // A 256-byte blob makes blob ranges ending exactly at 256 valid and at 257 invalid.
  Application app;
  app.add_blob(counting_bytes(256));
  app.tiles.push_back(tile(12));
  return app;
}

// Host tables with one call on a 64-byte page 0 (command word at offset 0), plus page 1.
void with_host_call(Application& app, std::vector<HostSlice> inputs = {}) {
  // Page 0 is 64 bytes. With the 4-byte command word, offset 60 is the last valid command offset.
  app.host_exchange.pages = {{0, 64}, {1, 4096}};
  app.host_exchange.attach_order = {0, 1};
  // The call is named "graph", which is why the bound errors below read "host call graph ...".
  app.host_exchange.calls.push_back({"graph", 1, 1, std::move(inputs), {}});
}

struct Case {
  const char* name;
  std::function<void(Application&)> edit;
  const char* message;  // null: valid
};

const Case cases[] = {
    {"no tiles, whatever else",
     [](Application& a) {
       // With no tiles, the unaligned config write is never reported, because the tile count is
       // checked first.
       a.tiles.clear();
       a.device_config_writes = {{2, 0}};
     },
     "application has no tiles"},
    {"config offsets 0, 8, 4", [](Application& a) { a.device_config_writes = {{0, 1}, {8, 2}, {4, 3}}; }, nullptr},
    {"config offsets 0, 4, 0", [](Application& a) { a.device_config_writes = {{0, 1}, {4, 2}, {0, 3}}; },
     "unaligned or duplicate device configuration write"},
    {"config offset 2 before duplicate tiles",
     [](Application& a) {
       a.device_config_writes = {{2, 0}};
       // The unaligned write at offset 2 is reported before the duplicate tile, so config writes
       // are checked before tiles.
       a.tiles.push_back(tile(12));
     },
     "unaligned or duplicate device configuration write"},
    {"duplicate tile", [](Application& a) { a.tiles.push_back(tile(12)); }, "duplicate physical tile 12"},
    {"first duplicate's bad segment reported first",
     [](Application& a) {
       // The bad segment on the first tile 12 is reported before the duplicate, because tiles are
       // checked one at a time in list order.
       a.tiles[0].segments = {segment(0x4B000, 16)};
       a.tiles.push_back(tile(12));
     },
     "invalid segment on tile 12"},
    {"segment ends at window end", [](Application& a) { a.tiles[0].segments = {segment(0xE7FF0, 16)}; }, nullptr},
    {"segment one past window end", [](Application& a) { a.tiles[0].segments = {segment(0xE7FF0, 17)}; },
     "invalid segment on tile 12"},
    {"segment below window", [](Application& a) { a.tiles[0].segments = {segment(0x4BFFF, 1)}; },
     "invalid segment on tile 12"},
    {"segment end overflows 32 bits", [](Application& a) { a.tiles[0].segments = {segment(0xFFFFFFF0, 32)}; },
     "segment address overflow"},
    {"file size above memory size", [](Application& a) { a.tiles[0].segments = {segment(0x50000, 16, 0, 32)}; },
     "invalid segment on tile 12"},
    {"no file bytes", [](Application& a) { a.tiles[0].segments = {segment(0x50000, 16, 0, 0)}; }, nullptr},
    {"blob range to blob end", [](Application& a) { a.tiles[0].segments = {segment(0x50000, 16, 0, 16, 240)}; },
     nullptr},
    {"blob range past blob end", [](Application& a) { a.tiles[0].segments = {segment(0x50000, 32, 0, 17, 240)}; },
     "invalid segment on tile 12"},
    {"blob range overflows 64 bits",
     [](Application& a) { a.tiles[0].segments = {segment(0x50000, 16, 0, 16, u64_max - 8)}; },
     "invalid segment on tile 12"},
    {"blob index equal to blob count", [](Application& a) { a.tiles[0].segments = {segment(0x50000, 16, 1)}; },
     "invalid segment on tile 12"},
    {"overlap",
     [](Application& a) { a.tiles[0].segments = {segment(0x50000, 0x10000), segment(0x58000, 0x8000)}; },
     "overlapping segments on tile 12: 0x50000..0x60000 and 0x58000..0x60000"},
    {"overlap listed in reverse",
     [](Application& a) { a.tiles[0].segments = {segment(0x58000, 0x8000), segment(0x50000, 0x10000)}; },
     "overlapping segments on tile 12: 0x50000..0x60000 and 0x58000..0x60000"},
    {"first overlapping neighbours",
     [](Application& a) {
       // After sorting by address, the first adjacent pair that overlaps is 0x50000..0x60000 with
       // 0x54000..0x58000, so that pair is reported rather than the later pair.
       a.tiles[0].segments = {segment(0x58000, 0x8000), segment(0x54000, 0x4000), segment(0x50000, 0x10000)};
     },
     "overlapping segments on tile 12: 0x50000..0x60000 and 0x54000..0x58000"},
    {"touching segments", [](Application& a) { a.tiles[0].segments = {segment(0x4C010, 8), segment(0x4C018, 256)}; },
     nullptr},
    {"empty segment inside another",
     [](Application& a) { a.tiles[0].segments = {segment(0x50000, 0x10000), segment(0x58000, 0)}; }, nullptr},
    {"overlap on the first tile before the second tile's duplicate",
     [](Application& a) {
       a.tiles[0].segments = {segment(0x50000, 0x10), segment(0x50008, 0x10)};
       a.tiles.push_back(tile(12));
     },
     "overlapping segments on tile 12: 0x50000..0x50010 and 0x50008..0x50018"},
    {"input and weight share a name",
     [](Application& a) {
       // Inputs and weights share one name space, so the same name in both is a duplicate.
       a.inputs = {binding("x")};
       a.weights = {binding("x")};
     },
     "empty or duplicate binding x"},
    {"output without a name", [](Application& a) { a.outputs = {binding("")}; }, "empty or duplicate binding "},
    {"slice of 2^32 bytes", [](Application& a) { a.inputs = {binding("x", {region(12, 0x50000, 1ull << 32)})}; },
     "binding x slice is too large"},
    {"slice end overflows 32 bits",
     [](Application& a) { a.inputs = {binding("x", {region(12, 0xFFFFFF00, 512)})}; }, "binding address overflow"},
    {"slice on a tile that is not packaged", [](Application& a) { a.inputs = {binding("x", {region(13, 0x50000, 4)})}; },
     "binding x references invalid tile memory"},
    {"slice past the window", [](Application& a) { a.inputs = {binding("x", {region(12, 0xE7FFC, 8)})}; },
     "binding x references invalid tile memory"},
    {"empty slice at window end", [](Application& a) { a.outputs = {binding("y", {region(12, 0xE8000, 0)})}; },
     nullptr},
    {"a binding's slices before the next name",
     [](Application& a) { a.inputs = {binding("x", {region(13, 0x50000, 4)}), binding("x")}; },
     "binding x references invalid tile memory"},
    {"bad segment before bad binding",
     [](Application& a) {
       // 0x40000 is below the window, and this segment error comes before the empty binding name.
       a.tiles[0].segments = {segment(0x40000, 4)};
       a.inputs = {binding("")};
     },
     "invalid segment on tile 12"},
    {"duplicate page index", [](Application& a) { a.host_exchange.pages = {{3, 8}, {1, 8}, {3, 8}}; },
     "invalid host page table"},
    {"attach order names no page",
     [](Application& a) {
       a.host_exchange.pages = {{0, 8}, {1, 8}};
       a.host_exchange.attach_order = {5};
     },
     "invalid host page table"},
    {"attach order names a page twice",
     [](Application& a) {
       a.host_exchange.pages = {{0, 8}, {1, 8}};
       a.host_exchange.attach_order = {1, 1};
     },
     nullptr},
    {"page table after bindings",
     [](Application& a) {
       a.host_exchange.attach_order = {5};
       a.inputs = {binding("")};
     },
     "empty or duplicate binding "},
    {"missing command page without calls", [](Application& a) { a.host_exchange.command_page = 9; }, nullptr},
    {"command word at the end of its page",
     [](Application& a) {
       with_host_call(a);
       a.host_exchange.command_offset = 60;
     },
     nullptr},
    {"command word one past the page",
     [](Application& a) {
       // 61 + 4 = 65 passes the 64-byte page by one byte.
       with_host_call(a);
       a.host_exchange.command_offset = 61;
     },
     "invalid host startup protocol"},
    {"command word offset overflows 64 bits",
     [](Application& a) {
       with_host_call(a);
       a.host_exchange.command_offset = u64_max - 1;
     },
     "invalid host startup protocol"},
    {"command page missing with a call",
     [](Application& a) {
       with_host_call(a);
       a.host_exchange.command_page = 9;
     },
     "invalid host startup protocol"},
    {"host slice to page end", [](Application& a) { with_host_call(a, {{0, 40, 0, 24}}); }, nullptr},
    {"host slice past page end", [](Application& a) { with_host_call(a, {{0, 40, 0, 25}}); },
     "host call graph exceeds page bounds"},
    {"host slice end overflows 64 bits", [](Application& a) { with_host_call(a, {{0, 40, 0, u64_max - 20}}); },
     "host call graph exceeds page bounds"},
    {"host slice on a missing page", [](Application& a) { with_host_call(a, {{7, 0, 0, 4}}); },
     "host call graph references missing page"},
    {"host output slices after inputs",
     [](Application& a) {
       with_host_call(a, {{0, 0, 0, 4}});
       // The missing page in the outputs is found only after the valid inputs are checked.
       a.host_exchange.calls[0].outputs = {{7, 0, 0, 4}};
     },
     "host call graph references missing page"},
    {"tile without segments", [](Application&) {}, nullptr},
};

}  // namespace

TEST(Validate, ChecksInOrderWithExactMessages) {
  // Each case starts from a fresh base, so edits never leak between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = base();
    c.edit(app);
    auto result = app.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
      // The message is checked both on its own and with the "invalid package: " prefix that
      // to_string adds.
      EXPECT_EQ(*result.error().invalid_message(), c.message);
      EXPECT_EQ(result.error().to_string(), std::string("invalid package: ") + c.message);
    }
  }
}
