// The command layer: the seventeen commands the page may call (the fifteen of the back end, the
// program's version, and what the consent dialog shows, for a page that loads anew), each with its arguments, the thread it runs on and its body. The window
// application and the headless host are two transports of this one layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/arguments.hpp"
#include "app/commands/shell.hpp"
#include "app/commands/updates.hpp"
#include "app/host/state.hpp"
#include "remote-host/slot.hpp"
#include "runtime/runtime.hpp"
#include "sync-proto/result.hpp"

namespace dovra::app::commands {

// A command's result as compact JSON ("null" when it has nothing to give back), or the one text of its
// failure.
using Outcome = Result<std::string, std::string>;
// Takes a call's outcome exactly once, on whichever thread the command ended; a restart never answers.
using Reply = std::function<void(Outcome)>;

inline constexpr const char* kEndFirstText = "End the session first.";
inline constexpr const char* kNoDownloadsText = "No Downloads folder.";
inline constexpr const char* kOnlyReceivedText = "Only received files are shown.";
inline constexpr const char* kRestartedReason = "the person at the other computer restarted Dovra Remote";
inline constexpr const char* kSendingUnavailableText = "Sending files is not available in this version of Dovra Remote.";

// Starts sending the chosen files in the session the view shows; progress reaches the page as events.
using FileSender = std::function<void(remote_host::SessionView session, Paths files)>;
// The sender of both transports: one sending task on `rt` per call, files one after the other.
FileSender session_file_sender(runtime::Runtime& rt);

struct Context {
  RemoteState& state;
  // The sessions' context: its application port is the transport's.
  std::shared_ptr<remote_host::SessionContext> sessions;
  Shell& shell;
  // Empty while sessions cannot send files.
  FileSender send_files;
  // The headless host has no dialog: session_send_files reads the paths from its argument `paths`.
  bool paths_from_arguments = false;
};

class CommandLayer {
 public:
  // `updates`: the version this program reports and the release source its updates come from.
  explicit CommandLayer(Context context, UpdateSettings updates = {})
      : context_(std::move(context)), updates_(std::move(updates)) {}
  CommandLayer(const CommandLayer&) = delete;
  CommandLayer& operator=(const CommandLayer&) = delete;

  // On the transport's main thread. An unknown name or an argument error is answered at once and
  // nothing runs; a main-thread command runs before this returns; the others become runtime tasks that
  // answer when they end.
  void call(std::string_view name, const nlohmann::json& args, Reply reply);

  // At shutdown: waits up to `limit` for the running commands, then aborts the rest.
  void finish(std::chrono::steady_clock::duration limit);

 private:
  using Now = Outcome (CommandLayer::*)(const Arguments&);
  using Later = Result<runtime::Task<Outcome>, std::string> (CommandLayer::*)(const Arguments&);
  struct Command {
    std::string_view name;
    Now now = nullptr;      // runs on the main thread
    Later later = nullptr;  // reads its arguments on the main thread, then runs as a runtime task
  };
  static const std::vector<Command>& table();
  void spawn(runtime::Task<Outcome> work, Reply reply);

  Outcome app_version(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> host_start(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> host_new_code(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> answer(const Arguments&);
  Outcome session_end(const Arguments&);
  Outcome session_info(const Arguments&);
  Outcome request_on_screen(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> session_chat(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> session_send_files(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> reveal(const Arguments&);
  Outcome relaunch(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> open_licenses(const Arguments&);
  Outcome permissions(const Arguments&);
  Outcome request_permission(const Arguments&);
  Outcome open_settings(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> update_check(const Arguments&);
  Result<runtime::Task<Outcome>, std::string> update_install(const Arguments&);

  Context context_;
  const UpdateSettings updates_;
  std::mutex running_mutex_;  // guards running_ only; never held while calling out
  std::vector<runtime::TaskHandle> running_;
};

// The shown-file rule: `file` made canonical must lie inside the canonical Downloads folder (the folder
// itself counts). Gives the canonical path the file manager is to show.
Result<std::filesystem::path, std::string> received_file(Shell& shell, const std::string& file);

// An operating-system error in the program's wording: the system's message, then " (os error N)".
std::string os_error_text(const std::error_code& error);

}  // namespace dovra::app::commands
