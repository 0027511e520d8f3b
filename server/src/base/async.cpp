#include "base/async.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

namespace base {

namespace asio = boost::asio;

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

Task<bool> sleepUntil(const Scope& scope, Scope::Clock::time_point until) {
  if (scope.done()) co_return true;
  if (const auto deadline = scope.deadline()) until = std::min(until, *deadline);
  auto ex = co_await asio::this_coro::executor;
  // The timer is shared with the cancel callback, which may run on another thread: it only
  // posts the cancel to this coroutine's executor.
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  const Scope::Subscription cancelled =
      scope.onDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return scope.done();
}

}  // namespace base
