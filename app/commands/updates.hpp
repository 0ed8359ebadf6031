// The two update commands on the command layer's side: an updater built from the program's version and
// release source, the session test on the session slot, progress as "update-progress" events to every
// window, and the network and file work on the runtime's blocking pool, so that no task thread waits on it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "remote-host/slot.hpp"
#include "runtime/runtime.hpp"
#include "sync-proto/result.hpp"
#include "update/flow.hpp"
#include "update/release.hpp"

namespace dovra::app::commands {

inline constexpr const char* kUpdateProgressEvent = "update-progress";

// What the update commands work from. A transport gives its build's; a test gives its own.
struct UpdateSettings {
  // The running program's version; app_version reports the same.
  std::string version = config::kVersion;
  update::ReleaseSource source = update::release_source();
  // The program file an update replaces; empty for the running program's, looked up at each call.
  std::filesystem::path program;
};

// An offer as {"version", "notes"}, or null.
std::string write_update_info(const std::optional<update::UpdateInfo>& info);
// {"done", "total"}; total is null when the server announced no length.
std::string write_update_progress(const update::UpdateProgress& progress);

// update_check: the offer as written by write_update_info, or the worded failure.
runtime::Task<Result<std::string, std::string>> check_for_update(UpdateSettings settings,
                                                                 std::shared_ptr<remote_host::SessionContext> sessions);
// update_install: ends only with a failure; on success the program is replaced and restarts. When the task
// is aborted (at shutdown) the download stops at its next chunk and nothing is installed.
runtime::Task<Result<std::string, std::string>> install_update(UpdateSettings settings,
                                                               std::shared_ptr<remote_host::SessionContext> sessions,
                                                               std::string version);

}  // namespace dovra::app::commands
