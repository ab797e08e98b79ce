/*
 * Renders the two error types as text: an OsError as the system's description of its errno plus
 * the number, or as its fixed text, and a CoreError by variant. Io and Toml carry a path already
 * turned into display text, plus a source whose own text becomes the second link of chain().
 * text() is what users see, and debug() quotes each field for diagnostics.
 */
#include "core/os/core_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/os/path_text.hpp"

namespace vorpel {

OsError OsError::last() { return from_errno(errno); }

// Only an errno-based error can match, because a fixed text is ruled out before its code is
// compared.
bool OsError::is_not_found() const { return fixed_.empty() && code_ == ENOENT; }
bool OsError::already_exists() const { return fixed_.empty() && code_ == EEXIST; }

std::string OsError::text() const {
  if (!fixed_.empty()) return fixed_;
  // A null result means the system has no description for the number, which gives the "Unknown
  // error" form instead.
  const char* desc = strerrordesc_np(code_);
  if (desc == nullptr) return fmt::format("Unknown error {} (os error {})", code_, code_);
  return fmt::format("{} (os error {})", desc, code_);
}

// The raw path goes through display_path here, so bytes that are not UTF-8 are shown as
// replacement characters.
CoreError CoreError::toml(std::string_view raw_path, TomlError source) {
  return CoreError(Toml{display_path(raw_path), std::move(source)});
}

std::string CoreError::text() const {
  struct Visitor {
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const Io& e) const { return fmt::format("I/O at {}: {}", e.path, e.source.text()); }
    std::string operator()(const Toml& e) const {
      return fmt::format("invalid manifest {}: {}", e.path, e.source.report);
    }
  };
  return std::visit(Visitor{}, value_);
}

// Message has no cause. For Io and Toml the cause is the same source text that text() embeds after
// the colon, so chain() repeats it as its own link.
std::optional<std::string> CoreError::cause() const {
  if (const auto* io = std::get_if<Io>(&value_)) return io->source.text();
  if (const auto* t = std::get_if<Toml>(&value_)) return t->source.report;
  return std::nullopt;
}

std::vector<std::string> CoreError::chain() const {
  std::vector<std::string> links{text()};
  if (auto c = cause()) links.push_back(std::move(*c));
  return links;
}

std::string CoreError::debug() const {
  struct Visitor {
    std::string operator()(const Message& m) const { return fmt::format("Message({:?})", m.text); }
    std::string operator()(const Io& e) const {
      return fmt::format("Io {{ path: {:?}, source: {:?} }}", e.path, e.source.text());
    }
    std::string operator()(const Toml& e) const {
      return fmt::format("Toml {{ path: {:?}, source: {:?} }}", e.path, e.source.report);
    }
  };
  return std::visit(Visitor{}, value_);
}

// Unlike CoreError::io, which takes display text as given, this converts a raw path first.
CoreError core_io_error(std::string_view path, OsError error) {
  return CoreError::io(display_path(path), std::move(error));
}

}  // namespace vorpel
