// The read-only reports: list, show and current. They take no lock and
// write nothing but their report.
#include <fmt/format.h>

#include "cli/commands/command_steps.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/reports.hpp"

namespace vorpel::commands {
namespace {

// The catalogue side of a lookup; show and the summaries treat a null result as "not installed".
const Profile* find_installed(const ProfileCatalog& catalog, const std::string& id) {
  return find_profile(catalog.profiles, id);
}

// Points into the state's map, so the result lives only as long as that state; null when the state
// retains no such id.
const ProfileState* find_retained(const UserState& state, const std::string& id) {
  const auto it = state.profiles.find(id);
  return it == state.profiles.end() ? nullptr : &it->second;
}

// Compares the optional active id with the given one, so when no Profile is active every id gives
// false.
bool is_active(const UserState& state, const std::string& id) { return state.active_profile == id; }

}  // namespace

CommandResult<int> list(const ProfileCatalog& catalog, const StateLayout& layout, bool json) {
  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  // Text mode prints retained Profiles first, in the state's map order, then the catalogue
  // Profiles the state does not hold; rejected catalogue entries appear only in the JSON
  // diagnostics.
  if (!json) {
    for (const auto& [id, retained] : state->profiles) {
      print_retained_profile(id, retained, is_active(*state, id), find_installed(catalog, id));
    }
    for (const auto& [id, profile] : catalog.profiles) {
      if (!state->profiles.contains(id)) print_available_profile(profile);
    }
    return 0;
  }

  ListReport report;
  report.active_profile = state->active_profile;
  for (const auto& [id, retained] : state->profiles) {
    // A retained Profile is summarised from its stored record even when the catalogue also holds
    // it; the catalogue only decides availability.
    report.profiles.push_back(profile_summary(id, &retained, find_installed(catalog, id), is_active(*state, id)));
  }
  for (const auto& [id, profile] : catalog.profiles) {
    // A Profile known only to the catalogue cannot be the active one, so its status comes out
    // Available.
    if (!state->profiles.contains(id)) report.profiles.push_back(profile_summary(id, nullptr, &profile, false));
  }
  for (const auto& rejected : catalog.rejected) report.diagnostics.push_back(diagnostic_to_json(rejected));
  print_json(list_report_to_json(report));
  return 0;
}

CommandResult<int> show(const ProfileCatalog& catalog, const StateLayout& layout, const std::string& profile,
                        bool json) {
  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  const ProfileState* retained = find_retained(*state, profile);
  const Profile* installed = find_installed(catalog, profile);
  // Fails only when neither side knows the id: a retained Profile that is missing from the
  // catalogue is still shown, marked unavailable.
  if (retained == nullptr && installed == nullptr) return command_fail(fmt::format("unknown Profile {}", profile));
  const bool active = is_active(*state, profile);

  if (json) {
    // Uses the ordered form, so members print in declared order rather than key order.
    write_stdout(profile_summary_to_json(profile_summary(profile, retained, installed, active)) + "\n");
  } else if (retained != nullptr) {
    print_retained_profile(profile, *retained, active, installed);
  } else {
    print_available_profile(*installed);
  }
  return 0;
}

CommandResult<int> current(const StateLayout& layout, bool json) {
  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  CurrentReport report;
  report.active_profile = state->active_profile;
  for (const auto& entry : state->profiles) report.retained_profiles.push_back(entry.first);

  if (json) {
    print_json(current_report_to_json(report));
    return 0;
  }
  // For example, retained ids a and b print as "a, b"; with none retained the line reads "none".
  const std::string retained = report.retained_profiles.empty()
                                   ? std::string("none")
                                   : fmt::format("{}", fmt::join(report.retained_profiles, ", "));
  write_stdout(fmt::format("Active Profile: {}\n", report.active_profile.value_or("none")));
  write_stdout(fmt::format("Retained Profiles: {}\n", retained));
  return 0;
}

}  // namespace vorpel::commands
