// A scan of raw TOML text without the parser, for the two questions the
// parser cannot be asked: the pre-scan (how deep the document nests, and
// whether the parser may be trusted with its characters) before it parses,
// and where a key was defined twice after it refused one.
//
// The scan walks the statements once, without recursion, and tells a
// listener what it meets: table headers and keys part by part, and the
// arrays and inline tables opened and closed as values. Strings (all four
// forms) and comments are skipped. It is lenient: text that is not TOML is
// left for the parser to refuse. It reads a bare value as the parser does,
// on to the next blank, comma, closing bracket or comment whatever it holds,
// so a quote or bracket glued to it (as in 9n["x") opens nothing; nor does
// one glued to a key.
//
// It stops at the first character outside strings and comments that TOML
// allows only inside them, and at the non-ASCII text the parser would ask
// "is this white space?" about, which toml++ 3.3.0 answers by reaching an
// unreachable branch (undefined behaviour).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorpel {

// A fault of the scan or of the listener. Nesting: the byte span of the key
// part or the opening bracket that goes one level too deep. StrayCharacter:
// the byte span of the character (a whole UTF-8 sequence where it is one,
// else the byte) that stands outside strings and comments. AfterBackslash:
// that of a non-ASCII character in a multi-line basic string right after a
// backslash, or first after the blanks and line breaks a line-ending
// backslash trims. AfterDate: that of a non-ASCII character the parser
// reaches while it looks for a time after a date and a blank (it may read
// on into the next line).
struct TomlScanFault {
  enum class Kind { Nesting, StrayCharacter, AfterBackslash, AfterDate };
  Kind kind = Kind::Nesting;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// What the scan meets, in text order; offsets are bytes of the text. Each
// call but closes() returns false to end the scan there.
class TomlScanListener {
 public:
  enum class KeyRole { Header, ArrayHeader, Key };

  virtual ~TomlScanListener() = default;
  // A table header (at its '[') or the key of a key-value pair or of an
  // inline table's entry (at its first part) begins.
  virtual bool key_begins(KeyRole role, std::size_t offset) = 0;
  // One part of the dotted key, as written (quotes included).
  virtual bool key_part(std::size_t offset, std::size_t length) = 0;
  // The key ended. `next`: for a header, the byte after the key and the
  // blanks after it; for a key, where its value begins (after '=' and
  // blanks), or npos when no '=' follows.
  virtual bool key_ends(std::size_t next) = 0;
  // An array (`close` ']') or inline table ('}') opened as a value or an
  // array element, at its opening bracket; and the latest one closed.
  virtual bool opens(char close, std::size_t offset) = 0;
  virtual void closes() = 0;
};

// Scans `text` to its end, until the listener ends the scan, or to the
// first fault of the scan itself (returned).
std::optional<TomlScanFault> scan_toml(std::string_view text, TomlScanListener& listener);

// The text of a key part as written (bare, or quoted with escapes in the
// basic form); std::nullopt where it is not a well-formed one.
std::optional<std::string> toml_key_text(std::string_view part);

// Lines and columns (both from 1, columns in characters) of byte offsets of
// a text, asked in increasing order: each question costs only the text
// between it and the one before.
class TomlTextPositions {
 public:
  struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const Position&) const = default;
  };

  explicit TomlTextPositions(std::string_view text) : s_(text) {}
  Position at(std::size_t offset);

 private:
  std::string_view s_;
  std::size_t offset_ = 0;
  Position position_;
};

}  // namespace vorpel
