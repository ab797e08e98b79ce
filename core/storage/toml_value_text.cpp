/*
 * Turns a value found in the document into the words a report uses for it. Floats first go through
 * their shortest scientific form from std::to_chars, then are rewritten as plain decimals.
 */
#include "core/storage/toml_value_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/storage/toml_report.hpp"

namespace vorpel::toml_detail {

// Splits the shortest scientific text into a sign, the digits without the point, and the exponent,
// then puts the point exponent+1 digits in. For 1.25 the text is "1.25e+00", the digits are "125"
// and point is 1, giving "1.25". For 1e-7 the point is -6, giving "0.0000001". For 4.0 the digits
// are "4" and point is 1, so ".0" is added to give "4.0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not take a leading '+' for integers, so it is dropped before the exponent
  // is read.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = sign;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found_text(const toml::node& node, bool structural) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + named_quoted(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Every other node type, such as the date and time kinds, is named date-time only when
    // structural is set, and map otherwise.
    default: return structural ? "date-time" : "map";
  }
}

}  // namespace vorpel::toml_detail
