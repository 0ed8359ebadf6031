// call_meeting_point: one blocking meeting-point call on the runtime's blocking pool (through
// runtime::run_blocking). Its RemoteError result passes through; a pool task that threw or was dropped
// becomes "channel: {}" with the runtime's text.
#pragma once

#include <type_traits>
#include <utility>

#include "remote/errors.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace dovra::remote {

// F returns Result<T, RemoteError>; the closure holds its own shared reference to the client it calls.
template <class F>
runtime::Task<std::invoke_result_t<F&>> call_meeting_point(runtime::Runtime& rt, F call) {
  auto outcome = co_await runtime::run_blocking(rt.blocking_pool(), std::move(call));
  if (!outcome) co_return fail(RemoteError::channel(outcome.error().text));
  co_return std::move(*outcome);
}

}  // namespace dovra::remote
