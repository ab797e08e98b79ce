#include "core/storage/toml_scanner.hpp"

#include <cstdint>
#include <vector>

#include "core/os/utf8.hpp"

namespace vorpel {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where the string (any of the four forms) whose opening quote is at
// `start` ends: just past its closing delimiter, or, when it is not closed,
// at the line break or the end of the text where it stops.
struct StringEnd {
  std::size_t offset = 0;
  bool closed = false;
};

StringEnd string_end(std::string_view s, std::size_t start) {
  const char quote = s[start];
  const auto triple = [&](std::size_t i) {
    return i + 3 <= s.size() && s[i] == quote && s[i + 1] == quote && s[i + 2] == quote;
  };
  std::size_t i = start;
  if (triple(i)) {
    i += 3;
    while (i < s.size()) {
      if (quote == '"' && s[i] == '\\') {
        i += 2;
      } else if (triple(i)) {
        // up to two quotes of the content may touch the closing delimiter
        for (int k = 0; k < 5 && i < s.size() && s[i] == quote; ++k) ++i;
        return {i, true};
      } else {
        ++i;
      }
    }
    return {s.size(), false};  // an escape may have stepped past the end
  }
  ++i;
  while (i < s.size() && s[i] != quote && s[i] != '\n') {
    // an escaped line break is no escape: the string ends unclosed there
    i += quote == '"' && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' ? 2 : 1;
  }
  if (i < s.size() && s[i] == quote) return {i + 1, true};
  return {i, false};
}

class Scanner {
 public:
  Scanner(std::string_view text, TomlScanListener& listener) : s_(text), listener_(listener) {}

  std::optional<TomlScanFault> run() {
    bool statement_start = true;  // at the start of a line of the top-level table
    while (i_ < s_.size() && !stop_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        if (c == ' ' && token_ != kNone) {
          if (const auto at = time_lookahead_hazard()) fault(TomlScanFault::Kind::AfterDate, *at);
        }
        if (c != ' ' || !date_goes_on()) token_ = kNone;
        ++i_;
      } else if (c == '#') {
        token_ = kNone;
        skip_comment();
      } else if (c == '\n') {
        token_ = kNone;
        ++i_;
        if (open_.empty()) statement_start = true;
      } else if (statement_start && c == '[') {
        header();
        statement_start = false;
      } else if (expects_key(statement_start) && (is_bare_key_char(c) || c == '"' || c == '\'')) {
        key_value_key();
        statement_start = false;
      } else {
        statement_start = false;
        value_char(c);
      }
    }
    return found_;
  }

 private:
  struct Open {
    char close;
    bool key_next;  // inline table: a key comes next
  };

  using Role = TomlScanListener::KeyRole;

  bool expects_key(bool statement_start) const {
    return open_.empty() ? statement_start : open_.back().close == '}' && open_.back().key_next;
  }

  // The listener's answer: false ends the scan.
  void go_on(bool answer) {
    if (!answer) stop_ = true;
  }

  void fault(TomlScanFault::Kind kind, std::size_t at) {
    found_ = TomlScanFault{kind, at, character_length(at)};
    stop_ = true;
  }

  // Every byte outside strings and comments that is not consumed as a
  // blank, a line break or part of a key passes here.
  static bool stray(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || u == 0x7F || (u < 0x20 && c != '\t' && c != '\n' && c != '\r');
  }

  // A lead byte takes the continuation bytes that follow it (at most 3).
  std::size_t character_length(std::size_t at) const {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s_[at + k]); };
    std::size_t length = 1;
    if (utf8_announced_length(byte(0)) > 1) {
      while (length < 4 && at + length < s_.size() && is_utf8_continuation(byte(length))) ++length;
    }
    return length;
  }

  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // Any string form, from its opening quote past its closing one (or to the
  // end of the line or text where it is not closed).
  void skip_string() {
    const std::size_t end = string_end(s_, i_).offset;
    if (s_.substr(i_, 3) == "\"\"\"") {
      if (const auto at = after_backslash_hazard(i_ + 3, end)) fault(TomlScanFault::Kind::AfterBackslash, *at);
    }
    i_ = end;
  }

  // In a multi-line basic string the parser asks whether the character
  // after a backslash, and the first one after the blanks and line breaks
  // that a line-ending backslash trims, is white space, and reaches the same
  // unreachable branch for non-ASCII text there. Such a character is an
  // invalid escape or the first one kept after a line-ending backslash.
  std::optional<std::size_t> after_backslash_hazard(std::size_t from, std::size_t end) const {
    const auto non_ascii = [&](std::size_t j) { return j < end && static_cast<unsigned char>(s_[j]) >= 0x80; };
    const auto skip = [&](std::size_t j, bool line_breaks) {
      while (j < end && (s_[j] == ' ' || s_[j] == '\t' || (line_breaks && (s_[j] == '\n' || s_[j] == '\r')))) ++j;
      return j;
    };
    for (std::size_t i = from; i + 1 < end; ++i) {
      if (s_[i] != '\\') continue;
      std::size_t j = i + 1;
      if (non_ascii(j)) return j;
      if (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\n' || s_[j] == '\r') {
        j = skip(j, false);
        if (non_ascii(j)) return j;
        j = skip(j, true);
        if (non_ascii(j)) return j;
        i = j - 1;
      } else {
        i = j;  // an escaped character, a backslash included
      }
    }
    return std::nullopt;
  }

  // The parts of a dotted key, each told to the listener; `i_` ends after
  // the blanks that follow the last one.
  void key_parts() {
    while (i_ < s_.size() && !stop_) {
      const std::size_t start = i_;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        skip_string();
      } else {
        while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
      }
      if (i_ == start || stop_) break;
      go_on(listener_.key_part(start, i_ - start));
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] != '.') break;
      ++i_;
      skip_blanks();
    }
  }

  void key_value_key() {
    go_on(listener_.key_begins(Role::Key, i_));
    if (stop_) return;
    key_parts();
    if (!open_.empty()) open_.back().key_next = false;
    if (stop_) return;
    std::size_t value = kNone;
    if (i_ < s_.size() && s_[i_] == '=') {
      value = i_ + 1;
      while (value < s_.size() && (s_[value] == ' ' || s_[value] == '\t')) ++value;
    }
    go_on(listener_.key_ends(value));
  }

  void header() {
    const std::size_t bracket = i_;
    ++i_;
    const bool array = i_ < s_.size() && s_[i_] == '[';
    if (array) ++i_;
    go_on(listener_.key_begins(array ? Role::ArrayHeader : Role::Header, bracket));
    if (stop_) return;
    skip_blanks();
    key_parts();
    if (!stop_) go_on(listener_.key_ends(i_));
  }

  void open(char close) {
    go_on(listener_.opens(close, i_));
    if (stop_) return;
    open_.push_back(Open{close, close == '}'});
    ++i_;
  }

  // Whether a string, an array or an inline table can begin at `i_`. The
  // parser reads a bare value (a number, a date, true) on to the next blank,
  // comma, closing bracket or comment, whatever it holds, so a quote or
  // bracket glued to it (as in 9n["x") opens nothing; nor does one glued to
  // a key.
  bool value_may_start() const {
    if (token_ != kNone) return false;
    if (i_ == 0) return true;
    const char p = s_[i_ - 1];
    return p == ' ' || p == '\t' || p == '\n' || p == '\r' || p == '=' || p == '[' || p == '{' || p == ',';
  }

  // A date followed by one blank may go on with a time ("1979-05-27
  // 07:32:00"): the parser reads past the blank.
  bool date_goes_on() const {
    if (token_ == kNone) return false;
    const std::string_view t = s_.substr(token_, i_ - token_);
    return t.find('-') != std::string_view::npos &&
           t.find_first_not_of("0123456789-_") == std::string_view::npos;
  }

  // Where a date, a blank and a digit stand, the parser reads on for a
  // time: the digit and the character after it whatever that is (a line
  // break, a quote, '#'), then on up to a blank, a line break, ']', '}', ','
  // or '#', asking of each character on the way whether it is white space.
  // So it reads into the next line, a string or a comment, and reaches the
  // same unreachable branch for non-ASCII text there. It takes for a date
  // any ten characters with '-' fifth and eighth and few letters ("1;89-05-21",
  // "1a89-05-21"), so this is asked after every bare value: no valid TOML
  // has a blank and a digit after one but a date, and no valid time holds
  // such a character. `i_` is at the blank.
  std::optional<std::size_t> time_lookahead_hazard() const {
    if (i_ + 1 >= s_.size() || s_[i_ + 1] < '0' || s_[i_ + 1] > '9') return std::nullopt;
    for (std::size_t j = i_ + 3; j < s_.size(); ++j) {
      const char d = s_[j];
      if (d == ' ' || d == '\t' || (d >= '\n' && d <= '\r') || d == ']' || d == '}' || d == ',' || d == '#') break;
      if (static_cast<unsigned char>(d) >= 0x80) return j;
    }
    return std::nullopt;
  }

  void value_char(char c) {
    if (stray(c)) return fault(TomlScanFault::Kind::StrayCharacter, i_);
    const bool opens = value_may_start();
    if (opens && (c == '"' || c == '\'')) return skip_string();
    if (opens && c == '[') return open(']');
    if (opens && c == '{') return open('}');
    if (c == ']' || c == '}' || c == ',') {
      token_ = kNone;
      if (!open_.empty() && c == open_.back().close) {
        open_.pop_back();
        listener_.closes();
      } else if (c == ',' && !open_.empty() && open_.back().close == '}') {
        open_.back().key_next = true;
      }
    } else if (token_ == kNone && c != '=') {
      token_ = i_;
    }
    ++i_;
  }

  std::string_view s_;
  TomlScanListener& listener_;
  std::size_t i_ = 0;
  bool stop_ = false;
  std::vector<Open> open_;  // arrays and inline tables not yet closed
  static constexpr std::size_t kNone = std::string_view::npos;
  std::size_t token_ = kNone;  // where the bare value being read began
  std::optional<TomlScanFault> found_;
};

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A basic string's content with its escapes resolved.
std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    const char e = s[i];
    const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) {
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        default: out.push_back(e); break;  // '"' and '\\'
      }
      continue;
    }
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char h = ++i < s.size() ? s[i] : '\0';
      std::uint32_t v = 0;
      if (h >= '0' && h <= '9') {
        v = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
      cp = cp * 16 + v;
    }
    append_code_point(out, cp);
  }
  return out;
}

}  // namespace

std::optional<TomlScanFault> scan_toml(std::string_view text, TomlScanListener& listener) {
  return Scanner(text, listener).run();
}

std::optional<std::string> toml_key_text(std::string_view part) {
  if (part.empty()) return std::nullopt;
  const char quote = part.front();
  if (quote != '"' && quote != '\'') {
    for (char c : part) {
      if (!is_bare_key_char(c)) return std::nullopt;
    }
    return std::string(part);
  }
  // One closed single-line string, nothing after it.
  const StringEnd end = string_end(part, 0);
  const bool multi_line = part.size() >= 3 && part[1] == quote && part[2] == quote;
  if (!end.closed || end.offset != part.size() || part.size() < 2 || multi_line) return std::nullopt;
  const std::string_view content = part.substr(1, part.size() - 2);
  if (quote == '\'') return std::string(content);
  return unescaped(content);
}

TomlTextPositions::Position TomlTextPositions::at(std::size_t offset) {
  // A UTF-8 sequence counts one column; a lead byte takes its length.
  while (offset_ < offset && offset_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[offset_]);
    if (c == '\n') {
      ++position_.line;
      position_.column = 1;
      ++offset_;
      continue;
    }
    offset_ += utf8_announced_length(c);
    ++position_.column;
  }
  return position_;
}

}  // namespace vorpel
