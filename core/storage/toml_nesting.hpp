// The pre-scan of TOML documents, before the parser sees them: a depth
// limit, and no byte outside strings and comments that TOML allows only
// inside them (nor any the parser cannot be trusted with).
//
// The parser builds one nested table per part of a dotted key or table
// header, and one node per array or inline table, and frees that tree (and
// finishes it after parsing) by recursion. Only arrays and inline tables are
// limited by the parser itself; a key of some 30,000 parts exhausts an
// 8 MiB stack. So the text is scanned first, without recursion, and a
// document nesting deeper than the limit is refused.
//
// Depth counts the levels of the document's tree: each part of a table
// header ([a.b] reaches 2, [[a.b]] 3 with its element table), each part of a key below its table or
// inline table, and each array or inline table opened as a value or array
// element. So `[a.b]` followed by `c.d = [{ e = 1 }]` reaches 2 + 2 + 1 + 1 + 1.
// (A header part that passes through an earlier array of tables goes one
// level deeper than counted, so the tree is at most twice as deep as the
// limit.)
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/storage/toml_scanner.hpp"

namespace vorpel {

// Far above any real document (the parser's own limit for nested arrays and
// inline tables is also 256), far below the depth that exhausts the stack
// (about 30,000 levels with an 8 MiB stack).
inline constexpr std::size_t kMaxTomlNesting = 256;

// The first fault: a part or bracket one level too deep, or a fault of the
// scan itself (see toml_scanner.hpp).
std::optional<TomlScanFault> prescan_toml(std::string_view text, std::size_t limit = kMaxTomlNesting);

}  // namespace vorpel
