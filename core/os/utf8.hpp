// The one UTF-8 decoder: every place that reads characters out of bytes
// (validation, display of paths, white space, positions in TOML reports)
// goes through it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorpel {

// What starts at one position of a byte string.
struct Utf8Sequence {
  // The bytes of the sequence, or of the maximal ill-formed subsequence
  // there (at least 1), so that stepping by it replaces each with one
  // U+FFFD as the Unicode standard recommends.
  std::size_t length;
  bool valid;
  bool truncated;       // ill-formed only because the bytes end inside it
  char32_t code_point;  // valid sequences only
};

// Reads the sequence at `at` (< bytes.size()): the shortest form only, no
// surrogates, nothing above U+10FFFF.
Utf8Sequence read_utf8(std::string_view bytes, std::size_t at);

// The length a lead byte announces, whatever follows it: 1 for ASCII and
// for a byte that leads nothing. For counting characters where text may not
// be valid UTF-8 and every byte must still count somewhere.
constexpr std::size_t utf8_announced_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace vorpel
