// A running session task over fakes: the slot filled as the start of a session fills it, the task
// spawned, and helpers that wait for what the viewer and the application receive.
#pragma once

#include <gtest/gtest.h>

#include "remote-host/fakes.hpp"
#include "remote-host/session.hpp"
#include "remote-host/sink.hpp"

namespace dovra::test {

class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    if (task_) {
      channel->hang_up();
      task_->wait_finished(10s);
    }
  }

  void start(bool control) {
    stop = std::make_shared<std::atomic<bool>>(false);
    sink = remote_host::new_session_sink(host->app);
    ASSERT_TRUE(host->slot.fill(remote_host::ActiveSession{"Helper", stop, channel, sink, control}));
    task_ = rt.spawn(remote_host::run_session(remote_host::SessionArgs{host->context, sink, channel, video, stop, control}));
  }
  // Starts a session and waits for the four greeting messages.
  void start_greeted(bool control) {
    start(control);
    ASSERT_TRUE(channel->sent.wait_for_count(4));
  }
  bool finished(std::chrono::milliseconds limit = 10s) { return task_->wait_finished(limit); }
  // Sends `message`, then a chat line, and waits for that line's event: every message before it has been
  // handled by then, with every send it caused.
  void handled(const std::string& message) {
    channel->push(message);
    const std::string marker = "marker " + std::to_string(++markers_);
    channel->push(R"({"t":"chat","text":")" + marker + R"("})");
    ASSERT_TRUE(host->events.wait_for_line(R"(remote-chat {"from":"them","text":")" + marker + R"("})"));
  }
  std::vector<std::string> sent_after_greeting() const {
    auto lines = channel->sent.lines();
    return {lines.begin() + std::min<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(lines.size())), lines.end()};
  }

  runtime::Runtime rt;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(rt);
  FakeDesktop& desktop = host->fake_desktop();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  remote_host::StopFlag stop;
  std::shared_ptr<remote_host::SessionSink> sink;

 private:
  std::optional<runtime::TaskHandle> task_;
  int markers_ = 0;
};

inline std::string ended_event(const std::string& reason, bool here) {
  return std::string(R"(remote-session {"active":false,"name":"","control":false,"reason":")") + reason +
         R"(","here":)" + (here ? "true" : "false") + "}";
}

}  // namespace dovra::test
