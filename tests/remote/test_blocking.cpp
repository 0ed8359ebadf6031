// Client calls on the blocking pool: their own results pass through, a failed pool task becomes the
// channel kind.
#include <stdexcept>

#include <gtest/gtest.h>

#include "remote/blocking.hpp"

namespace dovra::remote {
namespace {

runtime::Task<Result<int, RemoteError>> call_returning(runtime::Runtime& rt, Result<int, RemoteError> (*call)()) {
  auto result = co_await call_meeting_point(rt, call);
  co_return result;
}

TEST(CallMeetingPoint, ResultsPassThroughAndAThrowingCallIsAChannelError) {
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  auto value = rt.block_on(call_returning(rt, []() -> Result<int, RemoteError> { return 7; }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  auto own_error = rt.block_on(call_returning(rt, []() -> Result<int, RemoteError> {
    return fail(RemoteError::network("refused"));
  }));
  ASSERT_FALSE(own_error.ok());
  EXPECT_EQ(remote_error_text(own_error.error()), "network: refused");

  auto thrown = rt.block_on(call_returning(rt, []() -> Result<int, RemoteError> { throw std::runtime_error("lost"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(remote_error_text(thrown.error()), "channel: the blocking task failed: lost");
}

}  // namespace
}  // namespace dovra::remote
