#include "core/os/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorpel {
namespace {

// One case per rule of the decoder: each lead byte's range, the narrowed
// first continuation after E0, ED, F0 and F4, and the end of the input.
TEST(ReadUtf8, EachSequenceOrTheMaximalIllFormedPart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
    bool truncated;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, true, false, U'A'},
      {std::string_view("\0", 1), 1, true, false, 0},
      {"\xC3\xA9x", 2, true, false, U'\u00E9'},
      {"\xE2\x82\xAC", 3, true, false, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, true, false, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, true, false, U'\U0010FFFF'},
      {"\xEF\xBF\xBD", 3, true, false, U'\uFFFD'},
      {"\x80", 1, false, false, 0},          // a continuation leads nothing
      {"\xC0\x80", 1, false, false, 0},      // overlong lead
      {"\xC1\xBF", 1, false, false, 0},      // overlong lead
      {"\xE0\x80\x80", 1, false, false, 0},  // overlong three-byte form
      {"\xED\xA0\x80", 1, false, false, 0},  // a surrogate
      {"\xF0\x80\x80\x80", 1, false, false, 0},
      {"\xF4\x90\x80\x80", 1, false, false, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 1, false, false, 0},
      {"\xE2\x82x", 2, false, false, 0},  // broken after two bytes
      {"\xE2\x82", 2, false, true, 0},    // cut by the end
      {"\xF0\x9F\x98", 3, false, true, 0},
      {"\xC3", 1, false, true, 0},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.bytes));
    const Utf8Sequence got = read_utf8(c.bytes, 0);
    EXPECT_EQ(got.length, c.length) << shown;
    EXPECT_EQ(got.valid, c.valid) << shown;
    EXPECT_EQ(got.truncated, c.truncated) << shown;
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point)) << shown;
    }
  }
  // Read at an offset, it sees only what lies from there on.
  EXPECT_EQ(read_utf8("ab\xC3\xA9", 2).code_point, U'\u00E9');
}

TEST(ReadUtf8, AnnouncedLengthCountsEveryByteSomewhere) {
  EXPECT_EQ(utf8_announced_length('a'), 1u);
  EXPECT_EQ(utf8_announced_length(0x80), 1u);
  EXPECT_EQ(utf8_announced_length(0xC0), 2u);
  EXPECT_EQ(utf8_announced_length(0xE0), 3u);
  EXPECT_EQ(utf8_announced_length(0xFF), 4u);
  EXPECT_TRUE(is_utf8_continuation(0xBF));
  EXPECT_FALSE(is_utf8_continuation(0xC0));
}

}  // namespace
}  // namespace vorpel
