// The environment the commands act on, read once at the front door and
// passed down as values: nothing below the front end reads a variable.
#pragma once

#include <string>

#include "cli/commands/command_error.hpp"
#include "core/storage/state_layout.hpp"

namespace vorpel {

struct Environment {
  std::string home;          // HOME as text; may be empty
  StateLayout state;         // from HOME and XDG_STATE_HOME
  std::string profile_root;  // VORPEL_PROFILE_ROOT, or the default root
};

// Fails with "HOME is not set" above the environment error when HOME is
// unset or not UTF-8; an empty HOME is accepted. XDG_STATE_HOME and
// VORPEL_PROFILE_ROOT are taken as raw bytes.
CommandResult<Environment> read_environment();

}  // namespace vorpel
