#pragma once
// Coroutines on the Asio event loop: the one shape of request work.
//
// A request handler, and everything it waits on (an outbound exchange, the registry walk, a
// gallery write), is a `Task`: a C++20 coroutine that suspends while it waits and holds no
// thread meanwhile, so ten thousand requests hung on a slow upstream cost ten thousand
// coroutine frames, not ten thousand threads. Work that must block a thread (a file written
// with fsync, a libpq call) is handed to the small fixed pool of `offload`, and the awaiting
// coroutine resumes on its own event loop with the result.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/scope.h"

namespace base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The threads that run blocking work for coroutines: a fixed number (kBlockingThreads), made
// at the first use and kept for the life of the process.
inline constexpr std::size_t kBlockingThreads = 8;
boost::asio::thread_pool& blockingPool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// what `fn` returned (or rethrows what it threw). `fn` is moved to the pool; whatever it refers
// to must live until the await is over, which a local of the awaiting coroutine does.
template <class F>
Task<std::invoke_result_t<F>> offload(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Value> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                           void(std::exception_ptr, std::optional<Value>)>(
      [&fn, ex](auto handler) {
        auto work = asio::make_work_guard(ex);
        asio::post(blockingPool(),
                   [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                     std::exception_ptr failure;
                     std::optional<Value> value;
                     try {
                       if constexpr (std::is_void_v<R>) {
                         fn();
                         value.emplace(true);
                       } else {
                         value.emplace(fn());
                       }
                     } catch (...) {
                       failure = std::current_exception();
                     }
                     auto home = work.get_executor();
                     // The failure travels with the answer: the exception's last reference
                     // goes on the awaiting thread after it has read it, never here meanwhile.
                     asio::post(home, [handler = std::move(handler), failure = std::move(failure),
                                       value = std::move(value)]() mutable {
                       std::move(handler)(failure, std::move(value));
                     });
                   });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Waits until `until`, or until the scope ends (cancelled or past its deadline), whichever
// comes first. True when the scope has ended.
Task<bool> sleepUntil(const Scope& scope, Scope::Clock::time_point until);

// Runs a task to its end on a private event loop of the calling thread: for start-up code and
// tests, which have no loop of their own.
template <class T>
T runSync(Task<T> task) {
  boost::asio::io_context io(1);
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace base
