// Tasks, aborts, sleeps, the blocking pool, queues, watch values and the asynchronous mutex, each driven
// from a plain test thread. Task bodies take what they use as parameters, never as lambda captures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace dovra::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough that a test which waits for it has failed; short enough that a failure does not hang CI.
constexpr auto kDeadline = 10s;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{.task_threads = 3, .blocking_threads = 3}};
};

bool eventually(const std::atomic<bool>& flag) {
  const auto start = Clock::now();
  while (!flag && Clock::now() - start < kDeadline) std::this_thread::sleep_for(1ms);
  return flag;
}

Task<> sleep_then_set(Clock::duration duration, std::atomic<bool>& woke) {
  co_await sleep_for(duration);
  woke = true;
}

TEST_F(RuntimeTest, AbortEndsASleepingTaskAndItsLaterWork) {
  std::atomic<bool> woke{false};
  TaskHandle handle = rt.spawn(sleep_then_set(1h, woke));
  EXPECT_FALSE(handle.wait_finished(50ms));
  handle.abort();
  ASSERT_TRUE(handle.wait_finished(kDeadline));
  EXPECT_FALSE(woke);
}

TEST(IntervalTest, TicksAtOnceThenEveryPeriodWithoutBursts) {
  Interval interval(40ms);
  const Clock::time_point t0{};
  struct Case {
    Clock::duration asked_at, due_at;
    const char* what;
  };
  const Case cases[] = {
      {0ms, 0ms, "the first tick comes at once"},
      {1ms, 40ms, "the next waits a whole period"},
      {41ms, 80ms, "and the one after counts from the last due time, not from when it was asked"},
      {300ms, 300ms, "after a stall of several periods one late tick comes at once"},
      {301ms, 340ms, "and the next follows a whole period after it: no burst of missed ticks"},
  };
  for (const auto& c : cases) EXPECT_EQ(interval.next_tick(t0 + c.asked_at) - t0, c.due_at) << c.what;
}

Task<> tick_twice(Interval& interval) {
  co_await interval.tick();
  co_await interval.tick();
}

TEST_F(RuntimeTest, IntervalTickWaitsUntilItsTickIsDue) {
  Interval interval(30ms);
  const auto start = Clock::now();
  rt.block_on(tick_twice(interval));
  EXPECT_GE(Clock::now() - start, 30ms);
}

Task<> busy_then_sleep(std::promise<void>& running, std::shared_future<void> released, std::atomic<int>& steps) {
  running.set_value();
  released.wait();  // busy: not at a wait of the runtime
  ++steps;
  // Only the abort can end this wait in time; a short one could end by itself before the abort reaches it.
  co_await sleep_for(1h);
  ++steps;
}

TEST_F(RuntimeTest, AbortOfABusyTaskTakesEffectAtItsNextWait) {
  std::promise<void> running, release;
  std::atomic<int> steps{0};
  TaskHandle handle = rt.spawn(busy_then_sleep(running, release.get_future().share(), steps));
  ASSERT_EQ(running.get_future().wait_for(kDeadline), std::future_status::ready);
  handle.abort();
  release.set_value();
  ASSERT_TRUE(handle.wait_finished(kDeadline));
  EXPECT_EQ(steps, 1);
}

Task<> busy_then_step(std::shared_future<void> released, std::atomic<int>& steps) {
  released.wait();
  ++steps;
  co_return;
}

TEST_F(RuntimeTest, AbortBeforeATaskRunsEndsItBeforeItsFirstStep) {
  // The only task thread is held, so the second task cannot have started when it is aborted.
  Runtime one_thread{RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> steps{0};
  TaskHandle holder = one_thread.spawn(busy_then_step(released, steps));
  TaskHandle aborted = one_thread.spawn(busy_then_step(released, steps));
  aborted.abort();
  release.set_value();
  ASSERT_TRUE(holder.wait_finished(kDeadline));
  ASSERT_TRUE(aborted.wait_finished(kDeadline));
  EXPECT_EQ(steps, 1);
}

Task<> note_first_step(const std::atomic<bool>& spawn_returned, std::atomic<bool>& before_return,
                        std::atomic<bool>& ran) {
  before_return = !spawn_returned;
  ran = true;
  co_return;
}

Task<> spawn_and_note_return(Runtime& rt, std::atomic<bool>& spawn_returned, std::atomic<bool>& before_return,
                             std::atomic<bool>& ran) {
  TaskHandle spawned = rt.spawn(note_first_step(spawn_returned, before_return, ran));
  spawn_returned = true;
  co_return;
}

TEST_F(RuntimeTest, TaskSpawnedFromATaskStartsOnlyAfterSpawnReturned) {
  // A caller that stores the handle under a lock the task also takes would deadlock, or lose the handle to
  // a task that already ended, if the task ran inside spawn. With one task thread the spawned task can only
  // run on the caller's thread, so the order is fixed.
  Runtime one_thread{RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  std::atomic<bool> spawn_returned{false};
  std::atomic<bool> before_return{false};
  std::atomic<bool> ran{false};
  one_thread.block_on(spawn_and_note_return(one_thread, spawn_returned, before_return, ran));
  ASSERT_TRUE(eventually(ran));
  EXPECT_FALSE(before_return);
}

TEST_F(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  const auto start = Clock::now();
  rt.block_on(sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST_F(RuntimeTest, RunBlockingPassesResultsAndReportsThrowingCalls) {
  auto value = rt.block_on(run_blocking(rt.blocking_pool(), [] { return std::string("done"); }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "done");

  auto thrown = rt.block_on(run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text, "the blocking task failed: boom");

  auto nothing = rt.block_on(run_blocking(rt.blocking_pool(), [] {}));
  EXPECT_TRUE(nothing.ok());
}

Task<> wait_for_blocking_gate(asio::thread_pool& pool, std::shared_future<void> gate, std::atomic<bool>& done) {
  auto call = [gate] { gate.wait(); };
  (void)co_await run_blocking(pool, std::move(call));
  done = true;
}

TEST_F(RuntimeTest, RunBlockingDoesNotHoldATaskThread) {
  // As many blocked calls as task threads, and a sleep still completes meanwhile.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> done[3] = {false, false, false};
  std::vector<TaskHandle> waiters;
  for (auto& d : done) waiters.push_back(rt.spawn(wait_for_blocking_gate(rt.blocking_pool(), opened, d)));
  rt.block_on(sleep_for(5ms));
  EXPECT_FALSE(done[0] || done[1] || done[2]);
  gate.set_value();
  for (auto& w : waiters) EXPECT_TRUE(w.wait_finished(kDeadline));
  EXPECT_TRUE(done[0] && done[1] && done[2]);
}

TEST_F(RuntimeTest, AbortedWaiterLeavesTheBlockingCallToFinish) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> call_started{false};
  std::atomic<bool> call_finished{false};
  std::atomic<bool> waiter_resumed{false};
  auto call = [opened, &call_started, &call_finished] {
    call_started = true;
    opened.wait();
    call_finished = true;
  };
  auto waiter = [](asio::thread_pool& pool, decltype(call) c, std::atomic<bool>& resumed) -> Task<> {
    (void)co_await run_blocking(pool, std::move(c));
    resumed = true;
  };
  TaskHandle handle = rt.spawn(waiter(rt.blocking_pool(), call, waiter_resumed));
  ASSERT_TRUE(eventually(call_started));
  handle.abort();
  ASSERT_TRUE(handle.wait_finished(kDeadline));
  EXPECT_FALSE(call_finished);
  gate.set_value();
  EXPECT_TRUE(eventually(call_finished));
  EXPECT_FALSE(waiter_resumed);
}

Task<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> all;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return all;
    all.push_back(*item);
  }
}

TEST_F(RuntimeTest, QueueKeepsOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = unbounded_queue<int>();
  {
    Sender<int> second = tx;
    std::thread outside([&second] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(second.try_send(int{i}));
    });
    outside.join();
  }
  { Sender<int> gone = std::move(tx); }
  auto received = rt.block_on(drain(rx));
  ASSERT_EQ(received.size(), 100u);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], static_cast<int>(i));
}

Task<> send_and_record(Sender<std::string> tx, std::string item, std::atomic<int>& accepted, std::atomic<int>& refused) {
  const bool taken = co_await tx.send(std::move(item));
  if (taken) {
    ++accepted;
  } else {
    ++refused;
  }
}

TEST_F(RuntimeTest, BoundedQueueRefusesWhenFullAndSendWaitsForRoom) {
  auto [tx, rx] = bounded_queue<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(tx.try_send(std::move(a)));
  EXPECT_TRUE(tx.try_send(std::move(b)));
  EXPECT_FALSE(tx.try_send(std::move(c)));
  EXPECT_EQ(c, "c");  // a refused item is left with the caller

  std::atomic<int> accepted{0}, refused{0};
  TaskHandle sender = rt.spawn(send_and_record(tx, "d", accepted, refused));
  EXPECT_FALSE(sender.wait_finished(30ms));
  EXPECT_EQ(rx.try_recv(), "a");
  ASSERT_TRUE(sender.wait_finished(kDeadline));
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "d");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

Task<> drop_receiver(Receiver<std::string> rx) {
  auto gone = std::move(rx);
  co_return;
}

TEST_F(RuntimeTest, SendersWaitingForRoomLearnThatTheReceiverIsGone) {
  // On a single task thread tasks take turns in the order they were spawned, so every sender is waiting
  // for room by the time the receiver goes.
  Runtime one_thread{RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  auto [tx, rx] = bounded_queue<std::string>(1);
  EXPECT_TRUE(tx.try_send("x"));
  std::atomic<int> accepted{0}, refused{0};
  std::vector<TaskHandle> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(one_thread.spawn(send_and_record(tx, "y", accepted, refused)));
  TaskHandle dropping = one_thread.spawn(drop_receiver(std::move(rx)));
  EXPECT_TRUE(dropping.wait_finished(kDeadline));
  for (auto& s : senders) EXPECT_TRUE(s.wait_finished(kDeadline));
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(accepted, 0);
  EXPECT_FALSE(tx.try_send("z"));
}

Task<> receive_one(Receiver<int>& rx) { (void)co_await rx.recv(); }

TEST_F(RuntimeTest, AbortEndsAWaitOnAnEmptyQueue) {
  auto [tx, rx] = unbounded_queue<int>();
  TaskHandle handle = rt.spawn(receive_one(rx));
  EXPECT_FALSE(handle.wait_finished(20ms));
  handle.abort();
  EXPECT_TRUE(handle.wait_finished(kDeadline));
}

// Set when the task that owns it is destroyed.
struct DestroyedFlag {
  std::atomic<bool>& destroyed;
  ~DestroyedFlag() { destroyed = true; }
};

// Each task owns what it waits on, as accept_offer owns the receivers its stack's callbacks send to: the
// parked wait is then the task's only owner.
Task<> park_on_queue(Receiver<int> rx, std::atomic<bool>& parking, std::atomic<bool>& destroyed) {
  DestroyedFlag flag{destroyed};
  parking = true;
  (void)co_await rx.recv();
}

Task<> park_on_watch_or_sleep(WatchReceiver<bool> rx, std::atomic<bool>& parking, std::atomic<bool>& destroyed) {
  using namespace asio::experimental::awaitable_operators;
  DestroyedFlag flag{destroyed};
  parking = true;
  (void)co_await (rx.wait_until(std::identity{}) || sleep_for(1h));
}

TEST(RuntimeShutdown, TasksParkedOnSemaphoresEndWithTheRuntimeAndLaterSendsFromOtherThreadsTouchNothing) {
  auto [tx, rx] = unbounded_queue<int>();
  WatchSender<bool> watch(false);
  std::atomic<bool> parking[2] = {false, false};
  std::atomic<bool> destroyed[2] = {false, false};
  {
    Runtime rt{RuntimeOptions{.task_threads = 2, .blocking_threads = 1}};
    rt.spawn(park_on_queue(std::move(rx), parking[0], destroyed[0]));
    rt.spawn(park_on_watch_or_sleep(watch.subscribe(), parking[1], destroyed[1]));
    // A task that has begun its step parks before the runtime's threads can be joined.
    ASSERT_TRUE(eventually(parking[0]) && eventually(parking[1]));
  }
  EXPECT_TRUE(destroyed[0]) << "the queue's waiter outlived its runtime";
  EXPECT_TRUE(destroyed[1]) << "the watch's waiter outlived its runtime";
  // A thread outside the runtime (a GStreamer callback) sends afterwards: nobody is left to wake.
  EXPECT_FALSE(tx.try_send(1));
  watch.send(true);
}

Task<> expect_change(WatchReceiver<int>& rx, bool expected) {
  const bool changed = co_await rx.changed();
  EXPECT_EQ(changed, expected);
}

Task<> wait_until_at_least(WatchReceiver<int> rx, int least, std::atomic<int>& outcome) {
  auto at_least = [least](int value) { return value >= least; };
  const bool held = co_await rx.wait_until(std::move(at_least));
  outcome = held ? 1 : 0;
}

TEST_F(RuntimeTest, WaitUntilEndsWhenTheValueHoldsOrTheSenderGoes) {
  auto sender = std::make_unique<WatchSender<int>>(5);
  constexpr int kWaiting = -1;
  std::atomic<int> already{kWaiting}, later{kWaiting}, never{kWaiting};
  TaskHandle at_once = rt.spawn(wait_until_at_least(sender->subscribe(), 5, already));
  ASSERT_TRUE(at_once.wait_finished(kDeadline));
  EXPECT_EQ(already, 1);

  TaskHandle waiting = rt.spawn(wait_until_at_least(sender->subscribe(), 7, later));
  TaskHandle hopeless = rt.spawn(wait_until_at_least(sender->subscribe(), 100, never));
  sender->send(6);
  EXPECT_FALSE(waiting.wait_finished(30ms));
  sender->send(8);
  ASSERT_TRUE(waiting.wait_finished(kDeadline));
  EXPECT_EQ(later, 1);

  EXPECT_EQ(never, kWaiting);
  sender.reset();
  ASSERT_TRUE(hopeless.wait_finished(kDeadline));
  EXPECT_EQ(never, 0);
}

TEST_F(RuntimeTest, WatchShowsTheLatestValueOnceAndEndsWithItsSender) {
  auto sender = std::make_unique<WatchSender<int>>(0);
  auto rx = sender->subscribe();
  sender->send(1);
  sender->send(2);
  auto late = sender->subscribe();  // subscribes after the changes: nothing new for it yet
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.value(), 2);

  TaskHandle waiting = rt.spawn(expect_change(late, true));
  EXPECT_FALSE(waiting.wait_finished(30ms));
  sender->send(3);
  EXPECT_TRUE(waiting.wait_finished(kDeadline));

  sender.reset();
  EXPECT_TRUE(rt.block_on(rx.changed()));  // the unseen 3 comes before the end
  EXPECT_FALSE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.value(), 3);
}

Task<> hold_briefly(AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& most) {
  auto guard = co_await mutex.lock();
  const int now = ++inside;
  int seen = most;
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
  co_await sleep_for(2ms);
  --inside;
}

TEST_F(RuntimeTest, AsyncMutexLetsOneHolderInAtATime) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(rt.spawn(hold_briefly(mutex, inside, most)));
  for (auto& t : tasks) EXPECT_TRUE(t.wait_finished(kDeadline));
  EXPECT_EQ(most, 1);
}

Task<> lock_once(AsyncMutex& mutex) { auto guard = co_await mutex.lock(); }

TEST_F(RuntimeTest, AbortedLockWaiterDoesNotTakeTheMutex) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held(rt.block_on(mutex.lock()));
  TaskHandle waiter = rt.spawn(lock_once(mutex));
  EXPECT_FALSE(waiter.wait_finished(20ms));
  waiter.abort();
  ASSERT_TRUE(waiter.wait_finished(kDeadline));
  held.reset();
  // Would hang if the aborted waiter had kept the mutex.
  TaskHandle again = rt.spawn(lock_once(mutex));
  EXPECT_TRUE(again.wait_finished(kDeadline));
}

}  // namespace
}  // namespace dovra::runtime
