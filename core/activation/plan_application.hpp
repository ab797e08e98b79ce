// Carrying out an activation plan in HOME behind a backup of everything it
// removes or overwrites.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/activation/activation_plan.hpp"
#include "core/activation/backup.hpp"
#include "core/activation/rooted_tree.hpp"
#include "core/os/core_error.hpp"

namespace vorpel {

struct AppliedPlan {
  std::optional<std::string> backup;  // the backup directory, when one was made
  std::vector<KeptBackup> kept;       // old backups beyond five left in place
};

// The failure that ended an application, with the backup directory when it
// holds what the application removed or overwrote before it.
struct FailedApplication {
  CoreError error;
  std::optional<std::string> backup;
};

// The directories a switch reaches through handles, each opened once: HOME
// and the roots its writes are read from. A command opens them before it
// checks its plan, so that what it later copies is read from the roots
// that were checked and HOME is the one that was checked; every place below
// a root is reached from it one name at a time, never through a link. A
// root not opened ahead is opened when it is first needed.
class TreeRoots {
 public:
  // Opens `root` (a link at the root itself is followed: where HOME or a
  // content root lies is the user's choice) unless it is open already;
  // fails with the `Io` error for it.
  Status open(const std::string& root);
  Result<RootedTree*> find(const std::string& root);
  // Each root's next place is reached from the root afresh: what was held
  // open or found missing before another program could run is not trusted.
  void forget();

 private:
  std::deque<RootedTree> trees_;
};

// Checks every existing path the plan touches before anything changes,
// then goes through the removals and the writes in plan order, each
// existing path moving into the backup at its own step. What cannot be
// moved there (another file system, a file with more links, a directory
// the system would not re-parent) is copied before anything leaves HOME and
// made durable with one sync. HOME is reached through one descriptor, each
// place in it name by name: a directory on the way that has become a link
// fails that step with the planner's refusal. A failure leaves every later
// path as it was. Last it marks the backup complete and keeps the newest
// five complete backups (the one just made always among them); one it
// cannot remove is reported in `kept`, not as a failure. HOME and the
// sources are reached through `roots` (none: each opened here).
std::expected<AppliedPlan, FailedApplication> apply_activation_plan(const ActivationPlan& plan,
                                                                    const std::string& home,
                                                                    const StateLayout& layout,
                                                                    TreeRoots* roots = nullptr);

// The refusals apply_activation_plan makes before it changes anything,
// made without changing anything: for a command to meet them before it
// changes packages or snapshots. The application checks again. HOME is
// reached through `roots` (none: opened here).
Status check_activation_plan(const ActivationPlan& plan, const std::string& home, const StateLayout& layout,
                             TreeRoots* roots = nullptr);

}  // namespace vorpel
