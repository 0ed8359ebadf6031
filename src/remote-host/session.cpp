// The session task: start and greeting, the tick, the handling of each control message, and the end.
#include "remote-host/session.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "remote-host/incoming_files.hpp"
#include "remote-host/input.hpp"
#include "remote-host/session_clipboard.hpp"
#include "remote-host/video.hpp"
#include "remote-proto/text.hpp"

namespace dovra::remote_host {
namespace {

namespace in = remote_proto::input;
namespace out = remote_proto::output;

// What one tick or message leaves the loop to do: serve on, end the session (for another reason than the
// usual text, when it has one), or end it for this failure (which the viewer is told before the "bye").
struct Continue {};
struct EndSession {
  std::optional<std::string> reason;
};
struct EndWithFailure {
  std::string text;
};
using Step = std::variant<Continue, EndSession, EndWithFailure>;

// Everything the task owns for the whole session; nothing here is shared but the atomics and the queue.
struct SessionRun {
  explicit SessionRun(SessionArgs given)
      : args(std::move(given)), desktop(*args.context->desktop),
        incoming(args.peer, args.sink, args.context->downloads, args.control),
        clipboard(start_session_clipboard(args.context->clipboard)) {
    auto made = screen::make_frame_queue();
    queue.emplace(std::move(made.sink.queue));
    pictures.emplace(std::move(made.frames));
  }
  // However the session ends, the clipboard's writer makes the viewer's last write and ends.
  ~SessionRun() { end_clipboard_writes(clipboard); }
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  SessionArgs args;
  Desktop& desktop;
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(true);
  // The session's own sending end, copied into each capture and let go at the end; and the receiving end
  // until the video sender takes it.
  std::optional<screen::FrameSender> queue;
  std::optional<screen::FrameReceiver> pictures;
  std::uint8_t level = 1;
  bool relay = false;
  std::optional<screen::ScreenCapture> capture;
  std::uint32_t current = 0;
  std::vector<remote_proto::DisplayInfo> displays;
  std::unique_ptr<InputTarget> injector;
  bool secure = false;
  IncomingFiles incoming;
  SessionClipboard clipboard;
  std::minstd_rand coin{std::random_device{}()};

  std::uint32_t bitrate() const { return session_bitrate(level, relay); }
  runtime::Task<void> send(remote_proto::Output output) { co_await send_output(*args.peer, output); }
};

std::vector<remote_proto::DisplayInfo> display_list(Desktop& desktop) {
  std::vector<remote_proto::DisplayInfo> list;
  auto screens = desktop.list_screens();
  if (!screens) return list;
  for (const auto& listed : *screens)
    list.push_back({listed.id, static_cast<std::uint32_t>(listed.width), static_cast<std::uint32_t>(listed.height)});
  return list;
}

runtime::Task<void> send_screen_and_displays(SessionRun& run) {
  remote_proto::Output size = out::Screen{static_cast<std::uint32_t>(run.capture->width()),
                                          static_cast<std::uint32_t>(run.capture->height())};
  co_await run.send(std::move(size));
  remote_proto::Output list = out::Displays{run.displays, run.current};
  co_await run.send(std::move(list));
}

// Replaces the capture by one of `next` (falling back to the current screen) and tells the viewer.
runtime::Task<Step> switch_to(SessionRun& run, std::uint32_t next) {
  auto switched = switch_display(run.desktop, run.capture, run.current, next, run.keyframe, *run.queue, run.bitrate());
  if (!switched) co_return EndWithFailure{switched.error()};
  run.injector = run.desktop.bind_injector(run.current);
  co_await send_screen_and_displays(run);
  co_return Continue{};
}

runtime::Task<Step> on_tick(SessionRun& run) {
  if (run.args.stop->load()) co_return EndSession{};
  if (run.capture->changed()) {
    run.displays = display_list(run.desktop);
    auto switched = co_await switch_to(run, run.current);
    if (!std::holds_alternative<Continue>(switched)) co_return switched;
  }
  const bool secure = run.desktop.secure_desktop_active();
  if (secure != run.secure) {
    run.secure = secure;
    remote_proto::Output notice = out::Notice{"secure_desktop", secure};
    co_await run.send(std::move(notice));
  }
  co_return Continue{};
}

void apply_bitrate(SessionRun& run) {
  run.capture->set_bitrate(run.bitrate());
  run.keyframe->store(true);
}

bool is_pointer_or_key(const remote_proto::Input& input) {
  return std::holds_alternative<in::Move>(input) || std::holds_alternative<in::Down>(input) ||
         std::holds_alternative<in::Up>(input) || std::holds_alternative<in::Scroll>(input) ||
         std::holds_alternative<in::Key>(input);
}

runtime::Task<Step> on_display(SessionRun& run, std::uint32_t id) {
  const bool listed = std::any_of(run.displays.begin(), run.displays.end(),
                                  [id](const remote_proto::DisplayInfo& d) { return d.id == id; });
  if (id == run.current || !listed) co_return Continue{};
  auto switched = co_await switch_to(run, id);
  co_return switched;
}

// Only a control session takes the viewer's clipboard; its writer puts it on the clipboard meanwhile.
void on_clipboard(SessionRun& run, const remote_proto::Input& input) {
  if (!run.args.control) return;
  if (const auto* text = std::get_if<in::Clipboard>(&input)) {
    take_clipboard_text(run.clipboard, text->text);
  } else if (const auto* piece = std::get_if<in::ClipImage>(&input)) {
    take_clip_piece(run.clipboard, *piece);
  }
}

runtime::Task<Step> on_input(SessionRun& run, remote_proto::Input& input) {
  const bool file_kind = co_await run.incoming.take(input);
  if (file_kind) co_return Continue{};
  if (is_pointer_or_key(input)) {
    auto event = input_event(input);
    if (run.args.control && event) run.injector->inject(*event);
  } else if (std::holds_alternative<in::Keyframe>(input)) {
    run.keyframe->store(true);
  } else if (auto* quality = std::get_if<in::Quality>(&input)) {
    run.relay = quality->relay;
    apply_bitrate(run);
  } else if (auto* picture = std::get_if<in::Picture>(&input)) {
    run.level = std::min<std::uint8_t>(picture->level, 2);
    apply_bitrate(run);
  } else if (auto* chat = std::get_if<in::Chat>(&input)) {
    if (auto line = chat_line(chat->text)) run.args.sink->report(event::Chat{std::move(*line)});
  } else if (auto* display = std::get_if<in::Display>(&input)) {
    auto step = co_await on_display(run, display->id);
    co_return step;
  } else if (auto* restart = std::get_if<in::Restart>(&input)) {
    if (run.args.control) run.args.sink->report(event::Restart{std::move(restart->password)});
  } else if (std::holds_alternative<in::Clipboard>(input) || std::holds_alternative<in::ClipImage>(input)) {
    on_clipboard(run, input);
  }
  co_return Continue{};
}

runtime::Task<Step> on_message(SessionRun& run, const Bytes& message) {
  if (run.args.stop->load()) co_return EndSession{};
  auto input = remote_proto::deserialize_input(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!input) co_return Continue{};
  auto step = co_await on_input(run, *input);
  remote_proto::wipe_input_secrets(*input);
  co_return step;
}

// The first capture, of the first listed screen (the primary one when the list cannot be read); its
// error text when it cannot be started.
std::optional<std::string> start_capture(SessionRun& run) {
  run.displays = display_list(run.desktop);
  std::optional<std::uint32_t> first;
  if (!run.displays.empty()) first = run.displays.front().id;
  auto started = capture_display(run.desktop, first, run.keyframe, *run.queue, run.bitrate());
  if (!started) return started.error();
  run.capture.emplace(std::move(started->capture));
  run.current = started->screen;
  return std::nullopt;
}

// The greeting. A session ended while its capture started (the program closed, the bar's End session) has
// said "bye" already, and nothing may follow it: the greeting stops there and the first tick ends the task.
runtime::Task<void> greet(SessionRun& run) {
  const auto ended = [&run] { return run.args.stop->load(); };
  if (ended()) co_return;
  remote_proto::Output hello = out::Hello{kHostOs};
  co_await run.send(std::move(hello));
  if (ended()) co_return;
  remote_proto::Output mode = out::Mode{run.args.control};
  co_await run.send(std::move(mode));
  if (ended()) co_return;
  co_await send_screen_and_displays(run);
}

// The tasks that live beside the session task: the video sender, keep-awake, the viewer's reader and, in
// a control session, the clipboard watcher. (The clipboard's writer is not aborted: it makes the viewer's
// last write and ends by itself.)
struct SideTasks {
  runtime::TaskHandle video;
  runtime::TaskHandle awake;
  runtime::TaskHandle reader;
  runtime::TaskHandle clipboard;
  void abort() const {
    reader.abort();
    video.abort();
    awake.abort();
    clipboard.abort();
  }
};

SideTasks start_side_tasks(SessionRun& run, runtime::Sender<Bytes> inbox) {
  runtime::Runtime& rt = run.args.context->runtime;
  start_clipboard_writer(run.clipboard, rt, run.args.control);
  return SideTasks{rt.spawn(send_video(std::move(*run.pictures), run.args.stop, run.args.video)),
                   rt.spawn(keep_awake(run.args.stop, run.desktop.keep_awake())),
                   rt.spawn(read_viewer(run.args.peer, std::move(inbox))),
                   start_clipboard_watcher(run.clipboard, rt, run.args.control, run.args.stop, run.args.peer)};
}

// The viewer's messages ended: it closed its channel, or the channel gave up on a viewer that sent more
// than the host could read, which ends the session with the channel's text.
Step channel_end(const SessionChannel& peer) { return EndSession{peer.fault()}; }

runtime::Task<Step> serve(SessionRun& run, runtime::Receiver<Bytes>& inbox) {
  SessionTicker tick(kSessionTick);
  for (;;) {
    Selected selected = co_await session_select(tick, inbox, run.coin);
    Step step = Continue{};
    if (std::holds_alternative<ChannelClosed>(selected)) co_return channel_end(*run.args.peer);
    if (std::holds_alternative<SessionTick>(selected)) {
      step = co_await on_tick(run);
    } else {
      step = co_await on_message(run, std::get<Bytes>(selected));
    }
    if (!std::holds_alternative<Continue>(step)) co_return step;
  }
}

}  // namespace

std::optional<std::string> chat_line(std::string_view text) {
  const std::string_view trimmed = remote_proto::trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxChatBytes) return std::nullopt;
  return std::string(trimmed);
}

runtime::Task<void> read_viewer(std::shared_ptr<SessionChannel> peer, runtime::Sender<Bytes> inbox) {
  for (;;) {
    auto message = co_await peer->recv();
    if (!message) co_return;
    const bool taken = co_await inbox.send(std::move(*message));
    if (!taken) co_return;
  }
}

runtime::Task<Selected> session_select(SessionTicker& tick, runtime::Receiver<Bytes>& inbox, std::minstd_rand& coin) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const auto now = runtime::Clock::now();
    const bool tick_due = now >= tick.next;
    // When both are ready the coin picks; the session task is the inbox's only taker, so a message left
    // there now is still there at the next wait.
    if (tick_due && coin() % 2 == 0) {
      tick.next = now + tick.period;
      co_return SessionTick{};
    }
    if (auto message = inbox.try_recv()) co_return std::move(*message);
    if (inbox.ended()) co_return ChannelClosed{};
    if (tick_due) {
      tick.next = now + tick.period;
      co_return SessionTick{};
    }
    // Neither wait takes anything, so the one that loses the race loses nothing.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, tick.next);
    auto timed = timer.async_wait(asio::use_awaitable);
    auto arrived = inbox.readable();
    auto either = std::move(timed) || std::move(arrived);
    co_await std::move(either);
  }
}

runtime::Task<void> run_session(SessionArgs args) {
  // On the heap rather than in the coroutine's frame: GCC 12 at -O2 with the sanitizers misreads the
  // frame's deallocation when the frame holds the whole session (-Wmismatched-new-delete).
  const auto owned = std::make_unique<SessionRun>(std::move(args));
  SessionRun& run = *owned;
  SessionContext& context = *run.args.context;
  if (auto failed = start_capture(run)) {
    end_own_session(context, run.args.stop, *failed, false);
    co_return;
  }
  // A viewer that lost pictures asks through its RTCP; it gets the same full picture a "keyframe" brings.
  run.args.video->forward_keyframe_requests(run.keyframe);
  co_await greet(run);
  auto [inbox_tx, inbox] = runtime::bounded_queue<Bytes>(kInboxRoom);
  SideTasks side = start_side_tasks(run, std::move(inbox_tx));
  run.injector = run.desktop.bind_injector(run.current);

  Step end = co_await serve(run, inbox);
  run.args.stop->store(true);
  run.incoming.cancel_all();
  std::string reason = kSessionEndedText;
  if (auto* ended = std::get_if<EndSession>(&end); ended && ended->reason) reason = *ended->reason;
  if (auto* failed = std::get_if<EndWithFailure>(&end)) {
    reason = failed->text;
    remote_proto::Output bye = out::Bye{reason};
    co_await run.send(std::move(bye));
  }
  run.capture.reset();
  run.queue.reset();
  side.abort();
  end_own_session(context, run.args.stop, reason, false);
}

}  // namespace dovra::remote_host
