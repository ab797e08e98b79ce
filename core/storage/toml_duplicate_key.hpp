// Duplicate keys. The parser refuses a redefinition but words it its own
// way and does not say which table the key belongs to, so the statement at
// the parser's error position is found again by a scan of the text before
// it (which the parser has already accepted) and the message rebuilt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/toml_report.hpp"

namespace vorpel::toml_detail {

struct Duplicate {
  std::string key;
  std::vector<std::string> table;  // the keys of the table it was defined twice in
  Place place;                     // of the key as written
};

// The key defined again by the statement at `line` and `column` (where the
// parser stopped: a header's '[' or a key-value pair's value), or
// std::nullopt when no such statement is found there.
std::optional<Duplicate> find_duplicate_key(std::string_view text, std::size_t line, std::size_t column);

}  // namespace vorpel::toml_detail
