// The update commands over the updater's flows, each run as one blocking call beside the task that waits.
#include "app/commands/updates.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "runtime/blocking.hpp"
#include "update/install.hpp"

namespace dovra::app::commands {
namespace {

using Outcome = Result<std::string, std::string>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Bundles the four callbacks that the updater's flows call from the blocking pool. Each captures
// what it needs by value, so each stays usable after this function returns. When `program` is
// empty, the running program is looked up again each time an updater is built.
update::UpdatePorts ports_for(UpdateSettings settings, std::shared_ptr<remote_host::SessionContext> sessions,
                              StopFlag stopped) {
  update::UpdatePorts ports;
  ports.session_active = [sessions] { return remote_host::session_active(*sessions); };
  ports.build_updater = [settings = std::move(settings)]() -> Result<update::Updater, std::string> {
    std::filesystem::path program = settings.program;
    if (program.empty()) {
      auto running = update::running_program();
      if (!running) return fail(running.error());
      program = std::move(*running);
    }
    return update::Updater::build(settings.source, settings.version, std::move(program));
  };
  ports.emit_progress = [app = sessions->app](const update::UpdateProgress& progress) {
    app->emit(kUpdateProgressEvent, write_update_progress(progress));
  };
  // check_for_update passes a flag that nothing raises, so a check never stops because of this
  // callback.
  ports.stopped = [stopped = std::move(stopped)] { return stopped->load(); };
  return ports;
}

// Raises the flag when the task that owns it ends, however it ends.
class RaiseWhenGone {
 public:
  explicit RaiseWhenGone(StopFlag flag) : flag_(std::move(flag)) {}
  RaiseWhenGone(const RaiseWhenGone&) = delete;
  RaiseWhenGone& operator=(const RaiseWhenGone&) = delete;
  // The flag lives in the coroutine frame, so destroying the frame (by an abort too) raises the
  // flag that the install on the pool thread reads through `stopped`.
  ~RaiseWhenGone() { flag_->store(true); }

 private:
  StopFlag flag_;
};

}  // namespace

// ordered_json keeps `version` before `notes` in the text, e.g. {"version":"1.2.0","notes":"..."}.
std::string write_update_info(const std::optional<update::UpdateInfo>& info) {
  if (!info) return "null";
  nlohmann::ordered_json value;
  value["version"] = info->version;
  value["notes"] = info->notes;
  return value.dump();
}

std::string write_update_progress(const update::UpdateProgress& progress) {
  nlohmann::ordered_json value;
  value["done"] = progress.done;
  // With 4096 bytes done and no announced length this writes {"done":4096,"total":null}.
  value["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr);
  return value.dump();
}

runtime::Task<Outcome> check_for_update(UpdateSettings settings, std::shared_ptr<remote_host::SessionContext> sessions) {
  // The pool is taken before `sessions` is moved into ports_for.
  auto& pool = sessions->runtime.blocking_pool();
  auto ports = ports_for(std::move(settings), std::move(sessions), std::make_shared<std::atomic<bool>>(false));
  auto check = [ports = std::move(ports)] { return update::update_check(ports); };
  auto checking = runtime::run_blocking(pool, std::move(check));
  auto checked = co_await std::move(checking);
  // There are two layers of failure: the outer one is the blocking run itself failing, the inner
  // one is the check's own Result.
  if (!checked) co_return fail(std::move(checked.error().text));
  if (!*checked) co_return fail(std::move(checked->error()));
  co_return write_update_info(**checked);
}

runtime::Task<Outcome> install_update(UpdateSettings settings, std::shared_ptr<remote_host::SessionContext> sessions,
                                      std::string version) {
  auto& pool = sessions->runtime.blocking_pool();
  const auto stopped = std::make_shared<std::atomic<bool>>(false);
  // A local of the coroutine, so it stays alive across the co_await until the task ends.
  const RaiseWhenGone raise(stopped);
  auto ports = ports_for(std::move(settings), std::move(sessions), stopped);
  auto install = [ports = std::move(ports), version = std::move(version)] {
    return update::update_install(ports, version);
  };
  auto installing = runtime::run_blocking(pool, std::move(install));
  auto failure = co_await std::move(installing);
  if (!failure) co_return fail(std::move(failure.error().text));
  // Whatever the install comes back with is a failure text; on success the program is replaced and
  // this line is not reached.
  co_return fail(std::move(*failure));
}

}  // namespace dovra::app::commands
