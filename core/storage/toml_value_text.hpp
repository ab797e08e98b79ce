// How reports describe a value the document holds where another kind was
// expected: string "text", integer `5`, floating point `4.0`, boolean
// `true`, sequence, map or date-time.
#pragma once

#include <string>

#include <toml++/toml.h>

namespace vorpel::toml_detail {

// Shortest text that reads back to the same double, in plain decimal
// notation and always with a decimal point ("4.0", "0.0000001", "1e21" as
// digits).
std::string float_text(double d);

// `structural`: a record or a map is expected, where a date-time is named as
// such rather than as the map it would be for the other kinds.
std::string found_text(const toml::node& node, bool structural = false);

}  // namespace vorpel::toml_detail
