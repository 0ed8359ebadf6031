// Stand-ins for what a session touches: the viewer's channel, the video track, the desktop and the
// application, and the context that holds the last two. Each records what reached it, for the session tests to read with deadlines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "remote-host/app_port.hpp"
#include "remote-host/ports.hpp"
#include "remote-host/slot.hpp"
#include "remote-proto/folder.hpp"
#include "runtime/queue.hpp"

namespace dovra::test {

using namespace std::chrono_literals;
using remote_host::Bytes;

// A log of lines that tests wait on.
class Log {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until some line satisfies `pred`; false after the limit.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::any_of(lines_.begin(), lines_.end(), pred); });
  }
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return wait_for([&](const std::string& l) { return l == line; }, limit);
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The viewer's side of the data channel: the test pushes messages in and reads what was sent, in order,
// with "close" when the host closed the channel.
class FakeChannel final : public remote_host::SessionChannel {
 public:
  FakeChannel() {
    auto [sender, receiver] = runtime::unbounded_queue<Bytes>();
    inbound_sender_.emplace(std::move(sender));
    inbound_.emplace(std::move(receiver));
  }
  void push(const std::string& message) { (void)inbound_sender_->try_send(Bytes(message.begin(), message.end())); }
  // The viewer closes its channel: the host's next wait sees the end, with `why` as the channel's fault.
  void hang_up(std::optional<std::string> why = std::nullopt) {
    {
      std::lock_guard lock(fault_mutex_);
      fault_ = std::move(why);
    }
    inbound_sender_.reset();
  }

  runtime::Task<Result<void, remote::RemoteError>> send(std::span<const std::uint8_t> bytes) override {
    if (refuse_sends.load()) co_return fail(remote::RemoteError::channel("closed"));
    sent.add(std::string(bytes.begin(), bytes.end()));
    co_return Result<void, remote::RemoteError>{};
  }
  runtime::Task<std::optional<Bytes>> recv() override {
    auto message = co_await inbound_->recv();
    co_return message;
  }
  std::optional<std::string> fault() const override {
    std::lock_guard lock(fault_mutex_);
    return fault_;
  }
  runtime::Task<std::uint64_t> buffered_amount() override {
    const std::uint64_t amount = buffered.load();
    asked.add(std::to_string(amount));
    co_return amount;
  }
  runtime::Task<void> close() override {
    sent.add("close");
    co_return;
  }
  std::optional<std::uint64_t> unacknowledged() override {
    std::lock_guard lock(acks_mutex_);
    return unacknowledged_;
  }
  std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() override { return acks_.subscribe(); }
  // The viewer acknowledged something: what it has not acknowledged is now `left` (none: unknown).
  void acknowledge(std::optional<std::uint64_t> left) {
    std::uint64_t count = 0;
    {
      std::lock_guard lock(acks_mutex_);
      unacknowledged_ = left;
      count = ++acks_count_;
    }
    acks_.send(count);
  }

  Log sent;
  // What buffered_amount reports, and each answer it gave.
  std::atomic<std::uint64_t> buffered{0};
  Log asked;
  // Every send fails from now on, as on a closed channel.
  std::atomic<bool> refuse_sends{false};

 private:
  std::optional<runtime::Sender<Bytes>> inbound_sender_;
  std::optional<runtime::Receiver<Bytes>> inbound_;
  mutable std::mutex fault_mutex_;  // guards fault_
  std::optional<std::string> fault_;
  std::mutex acks_mutex_;  // guards the two fields below
  std::optional<std::uint64_t> unacknowledged_;  // unknown until a test says
  std::uint64_t acks_count_ = 0;
  runtime::WatchSender<std::uint64_t> acks_{0};
};

class FakeVideo final : public remote_host::VideoOut {
 public:
  runtime::Task<Result<void, remote::RemoteError>> write(std::span<const std::uint8_t> picture,
                                                         std::chrono::nanoseconds) override {
    written.add(std::string(picture.begin(), picture.end()));
    co_return Result<void, remote::RemoteError>{};
  }
  void forward_keyframe_requests(std::shared_ptr<std::atomic<bool>> flag) override {
    std::lock_guard lock(mutex_);
    keyframe = std::move(flag);
  }
  // The viewer asks for a full picture, as its RTCP would.
  void request_keyframe() {
    std::lock_guard lock(mutex_);
    if (keyframe) keyframe->store(true);
  }
  Log written;

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> keyframe;
};

class FakeDesktop final : public remote_host::Desktop {
 public:
  struct Input {
    std::optional<std::uint32_t> screen;
    std::size_t kind;
  };

  Result<std::vector<screen::ScreenInfo>, std::string> list_screens() override {
    std::lock_guard lock(mutex_);
    if (screens.empty()) return fail(std::string("no screen is attached to this PC's desktop"));
    return screens;
  }
  bool secure_desktop_active() override { return secure.load(); }
  Result<screen::ScreenCapture, std::string> start_capture(std::optional<std::uint32_t> screen, std::uint64_t max_width,
                                                           std::uint64_t max_height, std::uint32_t frame_rate,
                                                           std::uint32_t bitrate, std::shared_ptr<std::atomic<bool>>,
                                                           screen::FrameSink sink) override {
    std::lock_guard lock(mutex_);
    const std::uint32_t id = screen.value_or(screens.empty() ? 0 : screens.front().id);
    captures.add("capture " + (screen ? std::to_string(*screen) : std::string("primary")) + " " +
                 std::to_string(max_width) + "x" + std::to_string(max_height) + "@" + std::to_string(frame_rate) +
                 " " + std::to_string(bitrate));
    if (failing.count(id) != 0) return fail("screen " + std::to_string(id) + " cannot be captured");
    std::uint64_t w = 640;
    std::uint64_t h = 480;
    for (const auto& s : screens)
      if (s.id == id) w = s.width, h = s.height;
    last_shared = std::make_shared<screen::CaptureShared>(bitrate);
    last_sink = sink;
    return screen::ScreenCapture(last_shared, std::thread([] {}), std::min(w, max_width), std::min(h, max_height));
  }
  std::unique_ptr<remote_host::InputTarget> bind_injector(std::optional<std::uint32_t> screen) override {
    return std::make_unique<Target>(*this, screen.value_or(0));
  }
  std::unique_ptr<remote_host::KeepAwake> keep_awake() override { return std::make_unique<Awake>(awake); }

  void set_screens(std::vector<screen::ScreenInfo> list) {
    std::lock_guard lock(mutex_);
    screens = std::move(list);
  }
  std::shared_ptr<screen::CaptureShared> shared() {
    std::lock_guard lock(mutex_);
    return last_shared;
  }

  std::vector<screen::ScreenInfo> screens{{1, 1920, 1080}, {2, 1280, 1024}};
  std::set<std::uint32_t> failing;
  std::atomic<bool> secure{false};
  Log captures;
  Log injected;  // "screen N kind K"
  // "reset", "released"; shared with the keep-awake task, which may end after the desktop is gone.
  std::shared_ptr<Log> awake = std::make_shared<Log>();
  std::shared_ptr<screen::CaptureShared> last_shared;
  std::optional<screen::FrameSink> last_sink;

 private:
  struct Target final : remote_host::InputTarget {
    Target(FakeDesktop& d, std::uint32_t s) : desktop(d), screen(s) {}
    void inject(const screen::InputEvent& event) override {
      desktop.injected.add("screen " + std::to_string(screen) + " kind " + std::to_string(event.index()));
    }
    FakeDesktop& desktop;
    std::uint32_t screen;
  };
  struct Awake final : remote_host::KeepAwake {
    explicit Awake(std::shared_ptr<Log> l) : log(std::move(l)) {}
    ~Awake() override { log->add("released"); }
    void reset_idle() override { log->add("reset"); }
    std::shared_ptr<Log> log;
  };
  std::mutex mutex_;
};

// The application: every event and window request as one line of `events`.
class FakeApp final : public remote_host::AppPort {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    events.add(std::string(event) + " " + payload_json);
  }
  void show_main_window() override { events.add("show-main-window"); }
  void set_session_bar(bool open) override { events.add(open ? "session-bar open" : "session-bar closed"); }
  Log events;
};

// The context a session runs with, over a fake application and desktop, with no meeting point and no
// clipboard (a test of clipboard sync puts one in before the session starts).
struct FakeHost {
  explicit FakeHost(runtime::Runtime& rt)
      : context(std::make_shared<remote_host::SessionContext>(remote_host::SessionContext{
            app, rt, desktop, std::make_shared<remote_host::SessionSlot>(),
            [] {
              return Result<std::shared_ptr<remote::MeetingPoint>, std::string>(
                  fail(std::string("no meeting point in this test")));
            },
            [downloads = downloads] { return downloads->load(); }, nullptr})) {}

  FakeDesktop& fake_desktop() { return *desktop; }

  // The Downloads folder sessions find; none until a test sets one.
  struct Downloads {
    std::shared_ptr<remote_proto::ReceiveFolder> load() {
      std::lock_guard lock(mutex);
      return folder;
    }
    void set(std::shared_ptr<remote_proto::ReceiveFolder> given) {
      std::lock_guard lock(mutex);
      folder = std::move(given);
    }
    std::mutex mutex;
    std::shared_ptr<remote_proto::ReceiveFolder> folder;
  };

  std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Log& events = app->events;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<remote_host::SessionContext> context;
  remote_host::SessionSlot& slot = *context->slot;
};

}  // namespace dovra::test
