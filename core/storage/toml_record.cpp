/*
 * Reads a TOML document into a record described by a Shape. read_document trims a byte-order mark
 * for the reports, pre-scans the text for nesting and stray bytes, parses it with toml++, and then
 * walks the root table with read_table. read_table, read_field, read_strings, read_array_form and
 * read_record recurse through nested record maps, carrying the keys that lead to each value. The
 * first failure returns as a Fault and stops the walk. Values are stored only through the
 * FieldShape functions, so none of this code knows the record's C++ type; report and syntax_report
 * frame a fault or a parser error around its place in the text.
 */
#include "core/storage/toml_record.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/os/path_text.hpp"
#include "core/storage/toml_duplicate_key.hpp"
#include "core/storage/toml_nesting.hpp"
#include "core/storage/toml_report.hpp"
#include "core/storage/toml_value_text.hpp"

namespace vorpel {

// The trailing newline matches every other report, which all end with one.
TomlError toml_message_error(std::string_view message) { return TomlError{fmt::format("{}\n", message)}; }

namespace toml_detail {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A Place spans from the region's begin position to its end position, each given as a line and a
// column.
Place place_of(const toml::source_region& region) {
  return Place{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

// The parser's own report of a syntax error, and of a redefinition in
// words that name the key and its table.
std::string syntax_report(std::string_view text, const toml::parse_error& error) {
  const std::string_view description = error.description();
  const auto& begin = error.source().begin;
  // Only a redefinition whose wording is not about a dotted key-value pair, and which has a source
  // position, is rebuilt from the text. Any other error, or a statement that cannot be found
  // again, keeps the parser's own description.
  if (description.find("cannot redefine existing") != std::string_view::npos &&
      description.find("dotted key-value pair") == std::string_view::npos && begin) {
    if (auto dup = find_duplicate_key(text, begin.line, begin.column)) {
      // An empty table path means the key was defined at the top level of the document.
      const std::string message =
          dup->table.empty()
              ? fmt::format("duplicate key `{}` in document root", display_named(dup->key))
              : fmt::format("duplicate key `{}` in table `{}`", display_named(dup->key),
                            display_named(dotted(dup->table)));
      return frame(text, dup->place, message);
    }
  }
  // With no position there is nothing to frame, so only the description is returned.
  if (!begin) return fmt::format("{}\n", description);
  // The parser gives a point rather than a span, so the marked region is one column wide at that
  // point.
  return frame(text, Place{begin.line, begin.column, begin.line, begin.column + 1}, description);
}

// ---------------------------------------------------------------------------
// The reading rules.

struct Fault {
  std::string message;
  Place place;                    // line 0: no place
  std::vector<std::string> keys;  // the keys leading to the fault
};

using Step = std::expected<void, Fault>;

// The key path is copied into the Fault, so the caller's vector can go on changing afterwards.
std::unexpected<Fault> fault(std::string message, const toml::source_region& region,
                             const std::vector<std::string>& keys) {
  return std::unexpected(Fault{std::move(message), place_of(region), keys});
}

// Returns a copy with the key appended, so each level of the recursion gets its own path and the
// caller's path is left as it was.
std::vector<std::string> below(const std::vector<std::string>& keys, std::string_view key) {
  auto out = keys;
  out.emplace_back(key);
  return out;
}

std::string invalid_type(const toml::node& node, std::string_view expected, bool structural = false) {
  return fmt::format("invalid type: {}, expected {}", found_text(node, structural), expected);
}

// The entries of a table in the order in which they were written: the
// parser's table is sorted by key, but every key knows where it stood.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// Declared ahead because read_field reaches it for the entries of a record map, and it reaches
// read_field in turn.
Step read_record(const toml::node& node, const Shape& shape, void* record, const std::vector<std::string>& keys);

Step read_strings(const toml::node& node, const FieldShape& field, void* record, const std::vector<std::string>& keys) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return fault(invalid_type(node, "a sequence"), node.source(), keys);
  // Only a PathSet words its element expectation differently ("path string"); the other kinds use
  // "a string".
  const std::string_view element_expected = field.kind == Kind::PathSet ? "path string" : "a string";
  std::vector<std::string> list;
  std::set<std::string> set;
  PathSet paths;
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return fault(invalid_type(element, element_expected), element.source(), keys);
    switch (field.kind) {
      case Kind::StringList: list.push_back(text->get()); break;
      case Kind::StringSet: set.insert(text->get()); break;
      default: paths.insert(paths.end(), text->get()); break;  // the first of equal paths stays; sorted input costs no search
    }
  }
  // All three containers are built, but only the one matching the field's kind is filled and
  // handed to assign.
  switch (field.kind) {
    case Kind::StringList: field.assign(record, Value(std::move(list))); break;
    case Kind::StringSet: field.assign(record, Value(std::move(set))); break;
    default: field.assign(record, Value(std::move(paths))); break;
  }
  return {};
}

Step read_field(const toml::node& node, const FieldShape& field, void* record, const std::vector<std::string>& keys) {
  switch (field.kind) {
    case Kind::U32: {
      const auto* integer = node.as_integer();
      if (integer == nullptr) return fault(invalid_type(node, "u32"), node.source(), keys);
      const std::int64_t v = integer->get();
      // The check keeps 0 through 4294967295. For example, -1 or 4294967296 fails with the integer
      // quoted in the message.
      if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return fault(fmt::format("invalid value: integer `{}`, expected u32", v), node.source(), keys);
      }
      field.assign(record, Value(static_cast<std::uint32_t>(v)));
      return {};
    }
    case Kind::String:
    case Kind::OptionalString: {
      const auto* text = node.as_string();
      if (text == nullptr) return fault(invalid_type(node, "a string"), node.source(), keys);
      field.assign(record, Value(text->get()));
      return {};
    }
    case Kind::StringList:
    case Kind::StringSet:
    case Kind::PathSet: return read_strings(node, field, record, keys);
    case Kind::RecordMap: {
      const toml::table* table = node.as_table();
      if (table == nullptr) return fault(invalid_type(node, "a map", true), node.source(), keys);
      // The map is emptied first, so afterwards it holds exactly the entries of this table, in
      // document order.
      field.clear(record);
      for (const auto& [key, value] : in_document_order(*table)) {
        // add_entry inserts or replaces a default S under the key and returns its address. The
        // nested record is then read straight into that entry.
        void* entry = field.add_entry(record, std::string(key->str()));
        // A fault inside an entry carries that entry's key in its path and ends the whole read.
        if (auto step = read_record(*value, *field.nested, entry, below(keys, key->str())); !step) return step;
      }
      return {};
    }
  }
  return {};
}

// For fields `name` and `schema`, this yields "one of `name`, `schema`".
std::string field_list(const Shape& shape) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", shape.fields[i].name);
  }
  return out;
}

Step read_table(const toml::table& table, const Shape& shape, void* record, const std::vector<std::string>& keys,
                bool top_level) {
  // seen[i] records whether fields[i] was present, using the same indices as shape.fields.
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : in_document_order(table)) {
    const std::string_view name = key->str();
    const auto it = std::find_if(shape.fields.begin(), shape.fields.end(),
                                 [name](const FieldShape& f) { return f.name == name; });
    // An unknown key fails at once, at the key's own place, before any missing-field check. This
    // is why an unknown key beats a missing field.
    if (it == shape.fields.end()) {
      return fault(fmt::format("unknown field `{}`, expected {}", display_named(key->str()), field_list(shape)),
                   key->source(), below(keys, key->str()));
    }
    if (auto step = read_field(*value, *it, record, below(keys, key->str())); !step) return step;
    seen[static_cast<std::size_t>(it - shape.fields.begin())] = true;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].required) {
      // The top-level table has no place worth pointing at.
      Fault f{fmt::format("missing field `{}`", shape.fields[i].name), {}, keys};
      if (!top_level) f.place = place_of(table.source());
      return std::unexpected(std::move(f));
    }
  }
  // Every field still unseen here is optional, because a required one returned above. It is reset
  // to its kind's empty value so nothing from earlier contents remains.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldShape& f = shape.fields[i];
    if (f.kind == Kind::RecordMap) {
      f.clear(record);
    } else {
      f.assign(record, std::nullopt);
    }
  }
  return {};
}

// Elements map to fields by position, and surplus elements are never looked at. For example, with
// three fields and a two-element array, an optional third field is reset, while a required one
// fails with "invalid length 2, expected struct NAME with 3 elements".
Step read_array_form(const toml::array& array, const Shape& shape, void* record, const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const FieldShape& f = shape.fields[i];
    if (i < array.size()) {
      if (auto step = read_field(*array.get(i), f, record, keys); !step) return step;
    } else if (f.required) {
      return fault(fmt::format("invalid length {}, expected struct {} with {} elements", array.size(), shape.name,
                               shape.fields.size()),
                   array.source(), keys);
    } else if (f.kind == Kind::RecordMap) {
      f.clear(record);
    } else {
      f.assign(record, std::nullopt);
    }
  }
  return {};
}

Step read_record(const toml::node& node, const Shape& shape, void* record, const std::vector<std::string>& keys) {
  // A nested record may be written as a table or in array form; any other value is a type fault.
  if (const auto* table = node.as_table()) return read_table(*table, shape, record, keys, false);
  if (const auto* array = node.as_array()) return read_array_form(*array, shape, record, keys);
  return fault(invalid_type(node, fmt::format("struct {}", shape.name), true), node.source(), keys);
}

std::string report(std::string_view text, const Fault& f) {
  // With no place, the key path is appended as " in `a.b`" unless the fault lies at the top level.
  if (f.place.line == 0) {
    if (f.keys.empty()) return fmt::format("{}\n", f.message);
    return fmt::format("{} in `{}`\n", f.message, display_named(dotted(f.keys)));
  }
  return frame(text, f.place, f.message);
}

}  // namespace

std::expected<void, TomlError> read_document(std::string_view text, const Shape& shape, void* record) {
  // The parser skips one leading byte-order mark itself and counts no column
  // for it; a second one is content (and a syntax error). Reports quote the
  // text as the parser saw it.
  std::string_view shown = text;
  // shown is used only for the pre-scan and the reports. The parser gets the full text, because it
  // skips one byte-order mark itself.
  if (shown.starts_with(kByteOrderMark)) shown.remove_prefix(kByteOrderMark.size());
  // The parser recurses once per level of nesting, and stumbles over bytes
  // that belong only in strings and comments; refuse both before it sees
  // the text.
  if (const auto fault = prescan_toml(shown)) {
    return std::unexpected(TomlError{prescan_report(shown, *fault)});
  }
  toml::table root;
  try {
    // In this code, parse failures arrive as toml::parse_error exceptions.
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(TomlError{syntax_report(shown, error)});
  }
  // The root starts with an empty key path, and top_level suppresses the place of a missing field.
  if (auto step = read_table(root, shape, record, {}, true); !step) {
    return std::unexpected(TomlError{report(shown, step.error())});
  }
  return {};
}

}  // namespace toml_detail
}  // namespace vorpel
