// Where the per-user state directory lies, and every entry the tool keeps
// in it. Worked out once per run from the environment the front end read;
// everything below takes its paths from here instead of deriving them from
// one another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorpel {

inline constexpr std::string_view kStateFileName = "state.toml";

// A retained Profile's places: profiles/<id> and the managed snapshot in it.
struct ProfilePlace {
  std::string state_dir;  // the state directory the two lie below
  std::string relative;   // the snapshot's path below the state directory
  std::string directory;  // <state directory>/profiles/<id>
  std::string snapshot;   // <directory>/managed
  std::string snapshot_name;
};

class StateLayout {
 public:
  // HOME as the front end read it and XDG_STATE_HOME as raw bytes (none:
  // unset). Never fails; nothing is normalised.
  static StateLayout for_home(std::string_view home, const std::optional<std::string>& xdg_state_home);
  // The layout of a given state directory.
  explicit StateLayout(std::string directory);

  const std::string& directory() const { return directory_; }
  const std::string& state_file() const { return state_file_; }
  const std::string& lock_file() const { return lock_file_; }
  const std::string& profiles() const { return profiles_; }
  const std::string& backups() const { return backups_; }
  ProfilePlace profile(std::string_view id) const;

 private:
  std::string directory_;
  std::string state_file_;
  std::string lock_file_;
  std::string profiles_;
  std::string backups_;
};

}  // namespace vorpel
