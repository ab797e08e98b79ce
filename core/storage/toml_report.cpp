#include "core/storage/toml_report.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/os/path_text.hpp"
#include "core/os/utf8.hpp"
#include "core/storage/toml_nesting.hpp"

namespace vorpel::toml_detail {
namespace {

// Positions are (line, column), both from 1, columns counted in characters
// (UTF-8 sequences), which is how the parser reports them.

std::size_t sequence_length(std::string_view s, std::size_t i) {
  return std::min(utf8_announced_length(static_cast<unsigned char>(s[i])), s.size() - i);
}

std::size_t character_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += sequence_length(s, i)) ++count;
  return count;
}

std::string_view line_text(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view content = text.substr(start, end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

// Lines longer than this many characters are quoted in part: a window that
// starts a little before the fault, each cut marked with "...". A line of
// megabytes would otherwise be copied whole into the message.
constexpr std::size_t kQuotedLineLimit = 160;
constexpr std::size_t kQuotedLead = 40;  // characters kept before the fault

// `count` characters of `s` from character `first` on.
std::string_view character_span(std::string_view s, std::size_t first, std::size_t count) {
  std::size_t begin = 0;
  for (std::size_t n = 0; n < first && begin < s.size(); ++n) begin += sequence_length(s, begin);
  std::size_t end = begin;
  for (std::size_t n = 0; n < count && end < s.size(); ++n) end += sequence_length(s, end);
  return s.substr(begin, end - begin);
}

// The code point of `seq`, when it is exactly one well-formed UTF-8 sequence.
std::optional<char32_t> code_point(std::string_view seq) {
  if (seq.empty()) return std::nullopt;
  const Utf8Sequence sequence = read_utf8(seq, 0);
  if (!sequence.valid || sequence.length != seq.size()) return std::nullopt;
  return sequence.code_point;
}

std::string prescan_message(std::string_view text, const TomlScanFault& fault) {
  if (fault.kind == TomlScanFault::Kind::Nesting) {
    return fmt::format(
        "exceeded maximum nesting depth of {} (dotted keys, table headers, arrays and inline tables)",
        kMaxTomlNesting);
  }
  const std::string_view seq = text.substr(fault.offset, fault.length);
  const auto point = code_point(seq);
  if (!point) return fmt::format("unexpected byte 0x{:02X}", static_cast<unsigned char>(seq[0]));
  if (fault.kind == TomlScanFault::Kind::AfterBackslash) {
    return fmt::format("unsupported character U+{:04X} after a backslash in a multi-line string",
                       static_cast<std::uint32_t>(*point));
  }
  if (fault.kind == TomlScanFault::Kind::AfterDate) {
    return fmt::format("unsupported character U+{:04X} where a time may follow a date and a blank",
                       static_cast<std::uint32_t>(*point));
  }
  if (*point < 0x80) return fmt::format("unexpected control character U+{:04X}", static_cast<std::uint32_t>(*point));
  return fmt::format("unexpected character U+{:04X} outside strings and comments", static_cast<std::uint32_t>(*point));
}

}  // namespace

// The place of `length` bytes at byte `offset` of a line of `text`.
Place span_place(std::string_view text, std::size_t offset, std::size_t length) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = 1 + character_count(before.substr(line_start));
  return Place{line, column, line, column + character_count(text.substr(offset, length))};
}

// Keys a message names are cut as display_named cuts any named value (the
// parser took only valid UTF-8); a quoted string likewise, with "..."
// after its closing quote.
std::string named_quoted(std::string_view text) {
  if (character_count(text) <= kNamedTextLimit) return debug_quoted(text);
  return debug_quoted(character_span(text, 0, kNamedTextLimit)) + "...";
}

std::string frame(std::string_view text, const Place& at, std::string_view message) {
  // Quoted as text: a line the parser stopped in for a byte that is not
  // UTF-8 must not carry that byte into the message.
  const std::string line = display_path(line_text(text, at.line));
  const std::size_t line_chars = character_count(line);
  // The shown part of the line, and the caret column within it.
  std::string content = line;
  std::size_t column = at.column;
  std::size_t chars = line_chars;
  if (line_chars > kQuotedLineLimit) {
    const std::size_t fault = std::min(at.column, line_chars + 1) - 1;
    const std::size_t first = fault > kQuotedLead ? fault - kQuotedLead : 0;
    const std::size_t count = std::min(kQuotedLineLimit, line_chars - first);
    const std::string_view lead = first > 0 ? "..." : "";
    content = fmt::format("{}{}", lead, character_span(line, first, count));
    column = at.column - first + lead.size();
    chars = character_count(content);
    if (first + count < line_chars) content += "...";
  }
  const std::size_t available = chars >= column ? chars - column + 1 : 0;
  std::size_t width = 1;
  if (at.end_line == at.line && at.end_column > at.column) {
    width = at.end_column - at.column;
  } else if (at.end_line > at.line) {
    width = available;
  }
  width = std::clamp<std::size_t>(width, 1, std::max<std::size_t>(available, 1));
  const std::string number = std::to_string(at.line);
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", at.line, at.column, gutter,
                     number, content, gutter, std::string(column, ' '), std::string(width, '^'), message);
}

std::string dotted(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out.push_back('.');
    out += k;
  }
  return out;
}

std::string prescan_report(std::string_view text, const TomlScanFault& fault) {
  return frame(text, span_place(text, fault.offset, fault.length), prescan_message(text, fault));
}

}  // namespace vorpel::toml_detail
