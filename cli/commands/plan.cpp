// `plan`: previews what `select` would do for one Profile. It reads the
// state, the snapshot, the content root and HOME, takes no lock and writes
// nothing; pacman is only asked what is installed.
#include "cli/commands/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/command_steps.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/packages.hpp"
#include "cli/commands/reports.hpp"
#include "core/activation/plan_application.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel::commands {

std::string home_relative_display(std::string_view path, std::string_view home) {
  const auto relative = strip_path_prefix(path, home);
  return display_path(relative ? std::string_view(*relative) : path);
}

std::string written_path_display(const PlannedWrite& write) { return display_path(write.relative); }

namespace {

// Whether paths exist, each asked in its directory, which is opened once for
// the paths in a row that share it: a plan lists its targets in component
// order, and a directory that is not there holds none of them.
class ExistenceProbe {
 public:
  bool exists(const std::string& path) {
    const auto parent = parent_path(path);
    const auto name = file_name(path);
    if (!parent || !name || !check_system_path(path)) return exists_no_follow(path);
    if (!dir_ || *dir_ != *parent) {
      dir_ = *parent;
      fd_.reset(::open(dir_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat st {};
    return fd_ && ::fstatat(fd_.get(), std::string(*name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  std::optional<std::string> dir_;
  UniqueFd fd_;
};

}  // namespace

std::set<std::string> existing_affected_paths(const ActivationPlan& plan, std::string_view home) {
  std::set<std::string> out;
  ExistenceProbe probe;
  const auto keep_existing = [&](const std::string& path) {
    if (probe.exists(path)) out.insert(home_relative_display(path, home));
  };
  for (const auto& path : plan.removed) keep_existing(path);
  for (const auto& write : plan.written) keep_existing(write.target);
  return out;
}

std::string plan_report_text(const PlanReport& report) {
  return fmt::format(
      "Profile: {}\nFirst activation: {}\nMissing packages: {}\nPaths removed: {}\nPaths written: {}\n"
      "Existing paths affected: {}\n",
      report.profile, report.first_activation, fmt::join(report.missing_packages, ", "), report.paths_removed.size(),
      report.paths_written.size(), report.existing_paths_affected.size());
}

nlohmann::json plan_report_to_json(const PlanReport& report) {
  nlohmann::json j = nlohmann::json::object();
  j["profile"] = report.profile;
  j["firstActivation"] = report.first_activation;
  j["missingPackages"] = report.missing_packages;
  j["pathsRemoved"] = report.paths_removed;
  j["pathsWritten"] = report.paths_written;
  j["existingPathsAffected"] = report.existing_paths_affected;
  return j;
}

CommandResult<void> plan_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                 const std::string& home, const StateLayout& layout, bool json) {
  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  auto chosen = selection_target(profiles, *state, id, layout);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const auto& packages = chosen->packages;

  auto plan = build_activation_plan(*state, id, chosen->target, chosen->sources, home, layout, false);
  if (!plan) return command_fail(plan.error());
  // What select would refuse in HOME before changing anything, plan refuses.
  if (auto refused = check_activation_plan(*plan, home, layout); !refused) return command_fail(refused.error());
  if (auto spared = check_sources_spared(*plan, profiles, profile_root, chosen->sources); !spared) return spared;

  // Only after planning succeeded, and only when there is something to ask.
  auto installed = installed_packages_for(packages);
  if (!installed) return std::unexpected(std::move(installed.error()));

  PlanReport report;
  report.profile = id;
  report.first_activation = chosen->first_activation;
  report.missing_packages = missing_packages(packages, *installed);

  for (const auto& path : plan->removed) report.paths_removed.push_back(home_relative_display(path, home));
  for (const auto& write : plan->written) report.paths_written.push_back(written_path_display(write));
  report.existing_paths_affected = existing_affected_paths(*plan, home);

  if (json) {
    print_json(plan_report_to_json(report));
  } else {
    write_stdout(plan_report_text(report));
  }
  return {};
}

}  // namespace vorpel::commands
