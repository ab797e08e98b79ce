/*
 * Reads HOME, XDG_STATE_HOME and VORPEL_PROFILE_ROOT once into an Environment; only HOME is
 * required, and only HOME must be UTF-8.
 */
#include "cli/environment.hpp"

#include <cstdlib>
#include <optional>

#include "core/os/path_text.hpp"
#include "core/storage/catalog.hpp"

namespace vorpel {
namespace {

// Tells an unset variable (nullopt) from an empty one, which is kept as "".
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

CommandResult<Environment> read_environment() {
  auto home = variable("HOME");
  if (!home) {
    return std::unexpected(CommandError::message("environment variable not found").context("HOME is not set"));
  }
  if (!is_valid_utf8(*home)) {
    return std::unexpected(
        CommandError::message("environment variable was not valid unicode: " + debug_quoted(*home, true))
            .context("HOME is not set"));
  }
  // An unset XDG_STATE_HOME reaches for_home as nullopt.
  StateLayout state = StateLayout::for_home(*home, variable("XDG_STATE_HOME"));
  return Environment{std::move(*home), std::move(state), resolve_profile_root(variable("VORPEL_PROFILE_ROOT"))};
}

}  // namespace vorpel
