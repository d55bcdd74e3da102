#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "capnp_support.hpp"
#include "fixtures.hpp"
#include "ipu_package/capnp_writer.hpp"
#include "probe.capnp.h"
#include "scripted_stream.hpp"

using namespace ipu_package;
using namespace ipu_package::test;
namespace probe = ipu_schema::probe;

namespace {

Bytes words_of_data(size_t words, uint8_t seed) { return test::counting_bytes(words * 8, seed); }

// Fills the probe message in an order that exercises every placement rule; `Builder` is either our
// writer or the library, so both build the same objects in the same order.
struct ProbeContent {
  Bytes p0 = words_of_data(1000, 1), p2 = words_of_data(2040, 2), p3 = words_of_data(5000, 3),
        p4 = words_of_data(5, 4), p5 = words_of_data(10, 5), s1a = words_of_data(8, 6), s1b = words_of_data(6, 7),
        s2a = words_of_data(3, 8);
};

void build_ours(wire::MessageBuilder& message, const ProbeContent& c) {
  const wire::StructSize pair{0, 2}, single{0, 1};
  auto root = message.init_root({0, 8});
  root.set_data(0, c.p0);                      // fits in segment 0
  auto s1 = root.init_struct(1, pair);         // segment 0
  root.set_data(2, c.p2);                      // new segment 1 of the next size, 2048
  root.set_data(3, c.p3);                      // new segment 2 of the words needed, 5001
  root.set_data(4, c.p4);                      // back in segment 0
  root.set_data(5, c.p5);                      // nothing has 11 words: segment 3 of 2048 + 2048 + 5001
  s1.set_data(0, c.s1a);                       // fills segment 0 exactly
  s1.set_data(1, c.s1b);                       // first fit: the 7 words left in segment 1
  auto s2 = root.init_struct(6, single);       // segment 3 with a landing pad
  s2.set_data(0, c.s2a);                       // beside its pointer in segment 3
  root.set_text(7, "");                        // segment 3 with a landing pad
}

void build_library(capnp::MessageBuilder& message, const ProbeContent& c) {
  auto root = message.initRoot<probe::Probe>();
  root.setP0(as_kj(c.p0));
  auto s1 = root.initP1();
  root.setP2(as_kj(c.p2));
  root.setP3(as_kj(c.p3));
  root.setP4(as_kj(c.p4));
  root.setP5(as_kj(c.p5));
  s1.setA(as_kj(c.s1a));
  s1.setB(as_kj(c.s1b));
  root.initP6().setA(as_kj(c.s2a));
  root.setP7("");
}

template <class Reader>
Bytes bytes_of(Reader data) {
  return Bytes(data.begin(), data.end());
}

}  // namespace

TEST(CapnpWriter, PlacementRulesGiveTheSegmentSizes) {
  ProbeContent content;
  wire::MessageBuilder message;
  build_ours(message, content);
  ASSERT_FALSE(message.error());
  EXPECT_EQ(message.segment_sizes(), (std::vector<uint32_t>{1024, 2048, 5001, 18}));
  EXPECT_EQ(message.segment_capacities(), (std::vector<uint32_t>{1024, 2048, 5001, 9097}));

  Bytes file = written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); });
  EXPECT_EQ(segment_table(file), (std::vector<uint32_t>{1024, 2048, 5001, 18}));
  // The table of 4 segments: the count, 4 sizes and a padding word.
  EXPECT_EQ(file.size(), 24u + 8u * (1024 + 2048 + 5001 + 18));

  DecodedMessage decoded(file);
  auto root = decoded.root<probe::Probe>();
  EXPECT_EQ(bytes_of(root.getP0()), content.p0);
  EXPECT_EQ(bytes_of(root.getP1().getA()), content.s1a);
  EXPECT_EQ(bytes_of(root.getP1().getB()), content.s1b);
  EXPECT_EQ(bytes_of(root.getP2()), content.p2);
  EXPECT_EQ(bytes_of(root.getP3()), content.p3);
  EXPECT_EQ(bytes_of(root.getP4()), content.p4);
  EXPECT_EQ(bytes_of(root.getP5()), content.p5);
  EXPECT_EQ(bytes_of(root.getP6().getA()), content.s2a);
  EXPECT_TRUE(root.hasP7());
  EXPECT_EQ(root.getP7().size(), 0u);

  capnp::MallocMessageBuilder library;
  build_library(library, content);
  EXPECT_EQ(canonical(root), canonical(library.getRoot<probe::Probe>().asReader()));
}

TEST(CapnpWriter, OneWriteForTheTableAndOnePerSegment) {
  ProbeContent content;
  wire::MessageBuilder message;
  build_ours(message, content);
  OutputStream stream = scripted_stream();
  script.interrupt = false;
  script.chunk = SIZE_MAX;
  ASSERT_TRUE(message.write(stream));
  EXPECT_EQ(script.writes, 1 + 4);
  EXPECT_EQ(script.received, written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); }));
}

TEST(CapnpWriter, SingleSegmentBytesMatchTheLibrary) {
  ProbeContent small;
  small.p0 = words_of_data(3, 1);
  small.p2 = {};
  small.p3 = counting_bytes(13);
  small.p4 = counting_bytes(1);
  small.p5 = counting_bytes(8);
  small.s1a = counting_bytes(9);
  small.s1b = {};
  small.s2a = counting_bytes(16);
  wire::MessageBuilder message;
  build_ours(message, small);
  EXPECT_EQ(message.segment_count(), 1u);
  Bytes file = written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); });
  capnp::MallocMessageBuilder library;
  build_library(library, small);
  EXPECT_EQ(file, library_bytes(library));
}

TEST(CapnpWriter, FramingPadsTheTableToWholeWords) {
  struct Case {
    size_t segments;
    size_t table_bytes;
  } cases[] = {{1, 8}, {2, 16}, {3, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    wire::MessageBuilder message;
    auto root = message.init_root({0, 2});
    // Each extra segment: an object too large for what is left anywhere.
    if (c.segments >= 2) root.set_data(0, Bytes(8 * 1500, 1));
    if (c.segments >= 3) root.set_data(1, Bytes(8 * 1500, 2));
    ASSERT_EQ(message.segment_count(), c.segments);
    Bytes file = written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); });
    size_t words = 0;
    for (uint32_t size : message.segment_sizes()) words += size;
    EXPECT_EQ(file.size(), c.table_bytes + 8 * words);
    EXPECT_EQ(file[0], c.segments - 1);
    if (c.segments % 2 == 0) {
      EXPECT_EQ(Bytes(file.begin() + c.table_bytes - 4, file.begin() + c.table_bytes), Bytes(4, 0));
    }
  }
}

// Counts and sizes past the encoding's fields must fail, not wrap into a short, wrong list.
TEST(CapnpWriter, ObjectsBeyondTheEncodingFailInsteadOfWrapping) {
  // A 512 MiB reservation that is never touched: the checks run before any byte is copied.
  const size_t huge = size_t{1} << 29;
  void* reserved = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const auto* bytes = static_cast<const uint8_t*>(reserved);

  struct Case {
    const char* name;
    std::function<void(wire::StructBuilder)> build;
  } cases[] = {
      {"data of 2^29 bytes", [&](wire::StructBuilder r) { r.set_data(0, {bytes, huge}); }},
      {"text of 2^29 - 1 bytes and its zero",
       [&](wire::StructBuilder r) { r.set_text(0, {reinterpret_cast<const char*>(bytes), huge - 1}); }},
      {"2^29 structs", [](wire::StructBuilder r) { r.init_struct_list(0, uint64_t{1} << 29, {1, 0}); }},
      {"2^27 structs of 4 words", [](wire::StructBuilder r) { r.init_struct_list(0, uint64_t{1} << 27, {4, 0}); }},
      {"2^32 + 1 structs", [](wire::StructBuilder r) { r.init_struct_list(0, (uint64_t{1} << 32) + 1, {1, 0}); }},
      {"2^29 numbers", [](wire::StructBuilder r) { r.init_u32_list(0, uint64_t{1} << 29); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::MessageBuilder message;
    auto root = message.init_root({1, 2});
    c.build(root);
    ASSERT_TRUE(message.error());
    EXPECT_NE(message.error()->description().find("exceeds"), std::string::npos) << message.error()->description();
    // Later calls do nothing and the message is never written.
    root.set_u32(0, 7);
    root.set_text(1, "after");
    Bytes file = written_bytes([&](OutputStream out) {
      auto written = message.write(out);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *message.error());
    });
    EXPECT_TRUE(file.empty());
  }
  munmap(reserved, huge);
}

TEST(CapnpWriter, TheLargestElementCountIsWritten) {
  // Zero-word structs: the count fills the tag's field while the list takes no element words.
  const uint64_t count = (uint64_t{1} << 29) - 1;
  wire::MessageBuilder message;
  auto root = message.init_root({0, 1});
  auto list = root.init_struct_list(0, count, {0, 0});
  ASSERT_FALSE(message.error());
  EXPECT_EQ(list.size(), count);
  Bytes file = written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); });
  ASSERT_EQ(file.size(), 8u + 8u * 3);
  // The tag word (last word): struct kind, element count in bits 2..31, no data words or pointers.
  const uint8_t* tag = file.data() + 8 + 16;
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | tag[i];
  EXPECT_EQ(word, count << 2);
}

// A text whose bytes are filled in after it is placed is the library's text: its length with the
// zero, and the zero itself, are in place before the caller writes a byte.
TEST(CapnpWriter, TextFilledInPlaceMatchesTheLibrary) {
  for (const std::string_view text :
       {std::string_view(""), std::string_view("seven.."), std::string_view("eight...")}) {
    SCOPED_TRACE(text);
    wire::MessageBuilder message;
    auto root = message.init_root({0, 8});
    const std::span<char> bytes = root.init_text(7, text.size());
    ASSERT_EQ(bytes.size(), text.size());
    std::copy(text.begin(), text.end(), bytes.begin());
    Bytes file = written_bytes([&](OutputStream out) { ASSERT_TRUE(message.write(out)); });

    capnp::MallocMessageBuilder library;
    library.initRoot<probe::Probe>().setP7(std::string(text));
    EXPECT_EQ(file, library_bytes(library));
  }
}

// Past the largest text, and once the message has failed, there is nothing to fill in.
TEST(CapnpWriter, NoTextToFillInOnceTheMessageFails) {
  wire::MessageBuilder message;
  auto root = message.init_root({0, 2});
  EXPECT_TRUE(root.init_text(0, (uint64_t{1} << 29) - 1).empty());
  ASSERT_TRUE(message.error());
  EXPECT_EQ(message.error()->description(), "text of 536870911 bytes exceeds the largest list of 536870911 elements");
  EXPECT_TRUE(root.init_text(1, 4).empty());
  EXPECT_TRUE(wire::StructBuilder().init_text(0, 4).empty());
}
