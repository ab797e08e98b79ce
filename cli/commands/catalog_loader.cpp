/*
 * Loads the Profile catalogue under the given root and turns a storage failure into a command
 * failure; the reporting variant also writes one stderr line for each rejected Profile before
 * returning the catalogue.
 */
#include "cli/commands/commands.hpp"
#include "cli/commands/reports.hpp"
#include "core/storage/catalog.hpp"

namespace vorpel::commands {

CommandResult<ProfileCatalog> load_catalog(const std::string& profile_root) {
  auto catalog = load_profile_catalog(profile_root);
  if (!catalog) return command_fail(catalog.error());
  return std::move(*catalog);
}

CommandResult<ProfileCatalog> load_catalog_reporting_invalid(const std::string& profile_root) {
  auto catalog = load_catalog(profile_root);
  if (!catalog) return catalog;
  for (const auto& rejected : catalog->rejected) write_stderr(invalid_profile_line(rejected));
  return catalog;
}

}  // namespace vorpel::commands
