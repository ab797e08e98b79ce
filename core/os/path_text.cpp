/*
 * Renders byte-string paths as text and tests text as UTF-8, all on top of read_utf8, which
 * decodes one sequence at an offset and reports its length, whether it is valid and its code
 * point. walk_utf8 drives read_utf8 over the whole input and hands each well-formed sequence, or
 * each maximal ill-formed run, to one of two callbacks. display_path, debug_quoted and
 * trim_white_space are built on that walk, while check_utf8 runs the same loop itself so that it
 * can stop at the first fault. display_named builds on display_path, and is_blank_text on
 * trim_white_space.
 */
#include "core/os/path_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/os/utf8.hpp"

namespace vorpel {
namespace {

// Walks `bytes` as UTF-8, calling valid(i, sequence) for each well-formed
// sequence and bad(i, n) for each maximal ill-formed subsequence.
template <class Valid, class Bad>
void walk_utf8(std::string_view bytes, Valid valid, Bad bad) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = read_utf8(bytes, i);
    if (sequence.valid) {
      valid(i, sequence);
    } else {
      bad(i, sequence.length);
    }
    // The walk relies on read_utf8 giving a length of at least one at every offset, valid or not;
    // a zero length would repeat the same offset forever.
    i += sequence.length;
  }
}

}  // namespace

bool check_utf8(std::string_view bytes, Utf8Fault& fault) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = read_utf8(bytes, i);
    if (!sequence.valid) {
      fault.valid_up_to = i;
      // A sequence cut off by the end of the input is reported with length 0, so a caller can tell
      // an incomplete tail from a run of bad bytes inside the text.
      fault.error_len = sequence.truncated ? 0 : sequence.length;
      return false;
    }
    i += sequence.length;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Fault fault{};
  return check_utf8(bytes, fault);
}

std::string display_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_utf8(
      bytes, [&](std::size_t i, const Utf8Sequence& sequence) { out.append(bytes.substr(i, sequence.length)); },
      [&](std::size_t, std::size_t) { out += "\xEF\xBF\xBD"; });
  return out;
}

std::string display_named(std::string_view bytes) {
  std::string shown = display_path(bytes);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Counted at each first byte of a sequence; display_path left only valid ones.
    if (is_utf8_continuation(static_cast<unsigned char>(shown[i]))) continue;
    if (++characters > kNamedTextLimit) {
      shown.resize(i);
      return shown + "...";
    }
  }
  return shown;
}

std::string debug_quoted(std::string_view bytes, bool escape_single_quote) {
  std::string out = "\"";
  auto valid = [&](std::size_t i, const Utf8Sequence& sequence) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Tested on the code point before the length, so these two-byte sequences are escaped rather
    // than copied through as multi-byte text.
    if (sequence.code_point >= 0x80 && sequence.code_point <= 0x9F) {
      // The C1 controls U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(sequence.code_point));
    } else if (sequence.length > 1) {
      out.append(bytes.substr(i, sequence.length));
    } else if (c == '"' || c == '\\' || (c == '\'' && escape_single_quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  };
  auto bad = [&](std::size_t i, std::size_t n) {
    // Each byte of a bad run gets its own escape in uppercase hex, so a run of two bytes yields
    // two "\xHH" escapes.
    for (std::size_t k = i; k < i + n; ++k) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[k]));
  };
  walk_utf8(bytes, valid, bad);
  return out + "\"";
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // One forward walk: the first and the last sequence that is not white
  // space bound the result. Ill-formed bytes are content.
  std::size_t begin = text.size();
  std::size_t end = 0;
  // begin keeps the earliest content offset and end moves to the end of the latest, so white space
  // between two pieces of content stays inside the result; passed as the bad callback too, it
  // makes ill-formed runs count as content.
  const auto content = [&](std::size_t i, std::size_t n) {
    begin = std::min(begin, i);
    end = i + n;
  };
  walk_utf8(
      text,
      [&](std::size_t i, const Utf8Sequence& sequence) {
        if (!is_white_space(sequence.code_point)) content(i, sequence.length);
      },
      content);
  // For empty or all-white-space text, begin stays at text.size() and end at 0, so the result is
  // an empty view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace vorpel
