// The dispatcher and the body of every command. Bodies that wait (the meeting point, the viewer, the file
// dialog, the desktop's verdict on showing or opening a file) are runtime tasks; the others run on the
// main thread and only read or change a slot.
#include "app/commands/layer.hpp"

#include <algorithm>
#include <utility>

#include "app/config.hpp"
#include "app/host/consent.hpp"
#include "app/host/listener.hpp"
#include "remote-host/events.hpp"
#include "remote-host/send_files.hpp"

namespace dovra::app::commands {
namespace {

// The body of an answer with nothing to give back: the JSON literal null, not an empty text.
const Outcome kNull = std::string("null");

// Dumping a JSON string quotes and escapes it, so 1.1.2 becomes "1.1.2" with the quotes, which the
// page parses as a string.
std::string json_text(std::string_view text) { return nlohmann::json(text).dump(); }

// Runs a command's task and then hands its outcome to the reply, on whichever thread the task
// ended. If the task is aborted before it ends, the reply is never called.
runtime::Task<void> answer_when_done(runtime::Task<Outcome> work, Reply reply) {
  Outcome outcome = co_await std::move(work);
  reply(std::move(outcome));
}

// Shared by host_start and host_new_code, so both answer with the same host info written by
// write_host_info, or with start_hosting's failure text unchanged.
runtime::Task<Outcome> start(std::shared_ptr<remote_host::AppPort> app, RemoteState& state) {
  auto starting = start_hosting(std::move(app), state);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(started.error());
  co_return write_host_info(*started);
}

// Refused while a session runs. Otherwise the old hosting is stopped before the dialog is told and
// a new one started, so the page never sees a request of the old code after the new one is up.
runtime::Task<Outcome> new_code(std::shared_ptr<remote_host::SessionContext> sessions, RemoteState& state) {
  if (remote_host::session_active(*sessions)) co_return fail(std::string(kEndFirstText));
  stop_hosting(state);
  // The old code's requests are gone, and with them the one on screen.
  app::tell_dialog(*sessions->app, *state.pending());
  auto starting = start(sessions->app, state);
  co_return co_await std::move(starting);
}

// Turns the consent answer into null on success; the reason for a refusal comes from app::answer
// unchanged.
runtime::Task<Outcome> consent(std::shared_ptr<remote_host::SessionContext> sessions, RemoteState& state,
                               std::string request_id, std::string decision) {
  auto answering = app::answer(std::move(sessions), state, std::move(request_id), std::move(decision));
  auto answered = co_await std::move(answering);
  if (!answered) co_return fail(answered.error());
  co_return kNull;
}

runtime::Task<Outcome> chat(std::shared_ptr<remote_host::SessionSlot> slot, std::string text) {
  auto sending = app::session_chat(std::move(slot), std::move(text));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(sent.error());
  co_return kNull;
}

// A desktop action's outcome: null once something showed or opened the file, else why nothing could.
runtime::Task<Outcome> desktop_action(runtime::Task<Result<void, std::string>> action) {
  auto done = co_await std::move(action);
  if (!done) co_return fail(done.error());
  co_return kNull;
}

runtime::Task<Outcome> send_files(Shell& shell, std::shared_ptr<remote_host::SessionSlot> slot, FileSender sender,
                                  std::optional<Paths> given) {
  // When paths were given they are used as they are. Otherwise the empty failure is only a
  // placeholder that the dialog's result replaces before it is read.
  Result<Paths, std::string> chosen = given ? Result<Paths, std::string>(std::move(*given)) : fail(std::string());
  if (!given) {
    auto choosing = shell.choose_files();
    chosen = co_await std::move(choosing);
  }
  if (!chosen) co_return fail(chosen.error());
  // The session is looked up only after the dialog has closed, so a session that ended while the
  // person chose files gets the no-session text.
  auto session = slot->view();
  if (!session) co_return fail(std::string(kNoSessionText));
  // Checked after the session, so with neither a session nor a sender the page is told there is no
  // session.
  if (!sender) co_return fail(std::string(kSendingUnavailableText));
  sender(std::move(*session), std::move(*chosen));
  co_return kNull;
}

}  // namespace

// The runtime is captured by reference and must outlive the returned function. Each call spawns
// one send_files task and moves the view's sink, peer and stop token into it.
FileSender session_file_sender(runtime::Runtime& rt) {
  return [&rt](remote_host::SessionView session, Paths files) {
    rt.spawn(remote_host::send_files({std::move(files), std::move(session.sink), std::move(session.peer),
                                      std::move(session.stop)}));
  };
}

// A code of 2 whose message is "No such file or directory" gives "No such file or directory (os
// error 2)".
std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// canonical resolves symlinks and `..`, so a link in Downloads that points elsewhere resolves
// outside and is refused. The file is resolved first, so a path that does not exist reports its OS
// error even when there is no Downloads folder.
Result<std::filesystem::path, std::string> received_file(Shell& shell, const std::string& file) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(file, error);
  if (error) return fail(os_error_text(error));
  const auto downloads = shell.downloads_dir();
  if (!downloads) return fail(std::string(kNoDownloadsText));
  const auto folder = std::filesystem::canonical(*downloads, error);
  if (error) return fail(std::string(kNoDownloadsText));
  // Whole components: /home/a/Downloads2 is not inside /home/a/Downloads.
  const auto [in_folder, in_file] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
  if (in_folder != folder.end()) return fail(std::string(kOnlyReceivedText));
  return canonical;
}

// Built once and then shared by every call. call takes the first entry with a matching name, so
// names must be unique. It uses `later` whenever `now` is null, so each entry must fill one of the
// two.
const std::vector<CommandLayer::Command>& CommandLayer::table() {
  static const std::vector<Command> commands{
      {"app_version", &CommandLayer::app_version, nullptr},
      {"host_start", nullptr, &CommandLayer::host_start},
      {"host_new_code", nullptr, &CommandLayer::host_new_code},
      {"answer", nullptr, &CommandLayer::answer},
      {"request_on_screen", &CommandLayer::request_on_screen, nullptr},
      {"session_end", &CommandLayer::session_end, nullptr},
      {"session_info", &CommandLayer::session_info, nullptr},
      {"session_chat", nullptr, &CommandLayer::session_chat},
      {"session_send_files", nullptr, &CommandLayer::session_send_files},
      {"reveal", nullptr, &CommandLayer::reveal},
      {"relaunch", &CommandLayer::relaunch, nullptr},
      {"open_licenses", nullptr, &CommandLayer::open_licenses},
      {"permissions", &CommandLayer::permissions, nullptr},
      {"request_permission", &CommandLayer::request_permission, nullptr},
      {"open_settings", &CommandLayer::open_settings, nullptr},
      {"update_check", nullptr, &CommandLayer::update_check},
      {"update_install", nullptr, &CommandLayer::update_install},
  };
  return commands;
}

void CommandLayer::call(std::string_view name, const nlohmann::json& args, Reply reply) {
  const auto& commands = table();
  const auto found = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == name; });
  if (found == commands.end()) {
    reply(fail("unknown command: " + std::string(name)));
    return;
  }
  // Arguments keeps only a view of the name, which the static table keeps alive, and a reference
  // to `args`. Every body therefore reads its arguments before it returns, and a task takes
  // copies.
  const Arguments arguments(found->name, args);
  if (found->now) {
    reply((this->*(found->now))(arguments));
    return;
  }
  auto work = (this->*(found->later))(arguments);
  // An argument error of a task command is answered here and nothing is spawned.
  if (!work) {
    reply(fail(work.error()));
    return;
  }
  spawn(std::move(*work), std::move(reply));
}

// The task is spawned before the lock is taken. Finished handles are dropped at each spawn, so
// running_ grows only with tasks that were still running at the last spawn.
void CommandLayer::spawn(runtime::Task<Outcome> work, Reply reply) {
  auto handle = context_.state.runtime().spawn(answer_when_done(std::move(work), std::move(reply)));
  std::lock_guard lock(running_mutex_);
  std::erase_if(running_, [](const runtime::TaskHandle& h) { return h.finished(); });
  running_.push_back(std::move(handle));
}

// The handles are swapped out under the lock so that the waits happen without it. Each handle is
// waited for in turn, up to `limit`, and aborted if it has not ended. A second pass gives the
// aborted ones up to `limit` each to unwind.
void CommandLayer::finish(std::chrono::steady_clock::duration limit) {
  std::vector<runtime::TaskHandle> running;
  {
    std::lock_guard lock(running_mutex_);
    running.swap(running_);
  }
  for (auto& handle : running)
    if (!handle.wait_finished(limit)) handle.abort();
  for (auto& handle : running) handle.wait_finished(limit);
}

Outcome CommandLayer::app_version(const Arguments&) { return json_text(updates_.version); }

Result<runtime::Task<Outcome>, std::string> CommandLayer::host_start(const Arguments&) {
  return start(context_.sessions->app, context_.state);
}

Result<runtime::Task<Outcome>, std::string> CommandLayer::host_new_code(const Arguments&) {
  return new_code(context_.sessions, context_.state);
}

// Both keys are required, and requestId is read first, so when both are missing the error names
// requestId.
Result<runtime::Task<Outcome>, std::string> CommandLayer::answer(const Arguments& args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto decision = args.text("decision");
  if (!decision) return fail(decision.error());
  return consent(context_.sessions, context_.state, std::move(*request_id), std::move(*decision));
}

// Answers null without checking that a session was running.
Outcome CommandLayer::session_end(const Arguments&) {
  remote_host::end_session(*context_.sessions, kEndedHereReason, true);
  return kNull;
}

Outcome CommandLayer::session_info(const Arguments&) { return app::session_info(*context_.sessions->slot); }

// One `now` is used both to find the dialog and to write it, so the two agree on the time.
Outcome CommandLayer::request_on_screen(const Arguments&) {
  const auto now = std::chrono::steady_clock::now();
  return remote_host::write_request_on_screen(app::request_on_screen(context_.state.pending()->dialog(now), now));
}

Result<runtime::Task<Outcome>, std::string> CommandLayer::session_chat(const Arguments& args) {
  auto text = args.text("text");
  if (!text) return fail(text.error());
  return chat(context_.sessions->slot, std::move(*text));
}

// Only the headless host reads `paths`, and there it is required. Otherwise any `paths` argument
// is ignored and the dialog asks. Each string becomes a filesystem path.
Result<runtime::Task<Outcome>, std::string> CommandLayer::session_send_files(const Arguments& args) {
  std::optional<Paths> given;
  if (context_.paths_from_arguments) {
    auto paths = args.texts("paths");
    if (!paths) return fail(paths.error());
    given.emplace(paths->begin(), paths->end());
  }
  return send_files(context_.shell, context_.sessions->slot, context_.send_files, std::move(given));
}

// The path is checked at once; what the desktop made of the request is known only once its program has
// answered or failed, which the main thread does not wait for.
Result<runtime::Task<Outcome>, std::string> CommandLayer::reveal(const Arguments& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  auto file = received_file(context_.shell, *path);
  if (!file) return fail(file.error());
  return desktop_action(context_.shell.show_file(std::move(*file)));
}

// The session ends with the restart reason before the relaunch, so the viewer is given that
// reason.
Outcome CommandLayer::relaunch(const Arguments&) {
  remote_host::end_session(*context_.sessions, kRestartedReason, true);
  context_.shell.relaunch();
  return kNull;
}

// A licence file that cannot be found is answered at once with resource_file's text, before any
// task exists.
Result<runtime::Task<Outcome>, std::string> CommandLayer::open_licenses(const Arguments&) {
  auto file = context_.shell.resource_file(config::kLicenceFile);
  if (!file) return fail(file.error());
  return desktop_action(context_.shell.open_file(std::move(*file)));
}

// Nothing on this desktop has to be granted: the session may show the screen and play input.
Outcome CommandLayer::permissions(const Arguments&) { return std::string(R"({"screen":true,"input":true})"); }

// `kind` must be a string, but its value is not looked at: any kind answers true.
Outcome CommandLayer::request_permission(const Arguments& args) {
  auto kind = args.text("kind");
  if (!kind) return fail(kind.error());
  return std::string("true");
}

// As with request_permission, `kind` is only checked to be a string; the answer is always null.
Outcome CommandLayer::open_settings(const Arguments& args) {
  auto kind = args.text("kind");
  if (!kind) return fail(kind.error());
  return kNull;
}

// check_for_update takes the settings by value, so the task works from its own copy of updates_.
Result<runtime::Task<Outcome>, std::string> CommandLayer::update_check(const Arguments&) {
  return check_for_update(updates_, context_.sessions);
}

Result<runtime::Task<Outcome>, std::string> CommandLayer::update_install(const Arguments& args) {
  auto version = args.text("version");
  if (!version) return fail(version.error());
  return install_update(updates_, context_.sessions, std::move(*version));
}

}  // namespace dovra::app::commands
