// The framing of TOML reports: the line of the document with carets under
// the fault, and the texts that name keys and strings in messages.
//
//   TOML parse error at line 2, column 10
//     |
//   2 | schema = "4"
//     |          ^^^
//   invalid type: string "4", expected u32
//
// Lines and columns count from 1, columns in characters; the carets cover
// the faulty text on its first line (at least one caret). A line longer
// than 160 characters is quoted in part, around the fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/toml_scanner.hpp"

namespace vorpel::toml_detail {

struct Place {
  std::size_t line = 0;  // 0: no place in the document
  std::size_t column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
};

// The place of `length` bytes at byte `offset` of a line of `text`.
Place span_place(std::string_view text, std::size_t offset, std::size_t length);

// The report of `message` at `at` in `text`, ending with a newline.
std::string frame(std::string_view text, const Place& at, std::string_view message);

// The report of a fault the pre-scan found.
std::string prescan_report(std::string_view text, const TomlScanFault& fault);

// A string as a message quotes it, cut as display_named cuts a name.
std::string named_quoted(std::string_view text);

// "a.b.c".
std::string dotted(const std::vector<std::string>& keys);

}  // namespace vorpel::toml_detail
