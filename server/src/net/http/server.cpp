// HTTP/1.1 server: one acceptor, one io_context per I/O thread (accepted sockets are dealt out
// round robin), one Connection object per socket, and one handler coroutine per request on the
// connection's thread.
//
// Reads are the connection's own non-blocking recv calls into a per-thread scratch buffer; Asio
// only reports when a socket has become readable. Only bytes that do not yet form a whole
// request are copied into the connection, and a response body is built in a buffer the thread
// lends to the connection while it answers, so an idle keep-alive connection holds about 1 KiB
// and no thread. Every io_context is run by exactly one thread, and a request's handler runs as a
// coroutine on its connection's thread, so a Connection's state needs no lock.

#include "net/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/http/listen.h"
#include "net/http/parser.h"
#include "net/http/wire.h"

namespace net::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Parse;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

constexpr std::size_t kScratchBytes = std::size_t{64} * 1024;
// A connection that keeps sending is read at most this many times in one turn, so that one
// large upload does not hold up the other connections of its thread.
constexpr int kReadsPerTurn = 16;
// What an idle connection may keep of the buffers of its last request; anything larger is
// given back (the response body buffer goes back to the thread that lent it).
constexpr std::size_t kIdleKeepBytes = std::size_t{2} * 1024;
constexpr std::size_t kKeepFields = 64;
// The largest response body buffer a thread keeps for the next response.
constexpr std::size_t kSpareBodyMax = std::size_t{1024} * 1024;
// After the last response of a connection, its input is drained this long before the socket
// is closed, so that unread request bytes do not turn the close into a reset that could
// destroy the response on its way.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kDrainReadsPerWakeup = 16;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBodyTooLarge = "{\"error\":\"request body too large\",\"status\":413}\n";
constexpr std::string_view kMalformedChunks = "{\"error\":\"malformed chunked body\",\"status\":400}\n";
constexpr std::string_view kHeaderTimedOut = "{\"error\":\"request header timeout\",\"status\":408}\n";
constexpr std::string_view kBodyTimedOut = "{\"error\":\"request body timeout\",\"status\":408}\n";

class Connection;

// What unfinished requests hold, over every connection of the server: bytes of heads and bodies
// still arriving, and descriptors. Connections report what they hold; when either runs short,
// each I/O thread closes its oldest unfinished requests (see shed below).
struct ConnectionBudget {
  std::size_t maxHeldBytes = 0;    // 0: no limit
  std::size_t maxConnections = 0;  // the descriptor limit less the reserve; 0: no limit
  std::size_t reserve = 0;
  std::atomic<std::size_t> held{0};  // bytes held by unfinished requests
  std::atomic<std::size_t> open{0};  // connections with an open socket
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<bool> descriptorsShort{false};
  std::atomic<bool> memoryShedPending{false};
  // Asks every I/O thread to shed (set by the server once its threads exist).
  std::function<void(bool forDescriptors)> shedAll;

  void requestMemoryShed() {
    if (shedAll && !memoryShedPending.exchange(true)) shedAll(false);
  }

  bool overBudget() const { return maxHeldBytes > 0 && held.load(std::memory_order_relaxed) > maxHeldBytes; }
  bool descriptorsLow() const {
    return maxConnections > 0 && open.load(std::memory_order_relaxed) >= maxConnections;
  }
};

// What every connection of one server shares.
struct Core {
  const Handler& handler;
  detail::Limits limits;
  std::function<void(std::string_view)> errorLog;
  std::chrono::milliseconds headerTimeout, bodyTimeout, idleTimeout, writeTimeout;
  base::metrics::Gauge* openConnections;
  std::function<void(const Answered&)> onAnswered;
  ConnectionBudget budget{};
  std::size_t shards = 1;
  // What the deadline of a graceful stop closed.
  std::atomic<std::size_t> connectionsCut{0}, requestsCut{0};
};

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One I/O thread with its io_context and its connections.
struct Shard {
  explicit Shard(Core& c) : core(c), scratch(std::make_unique_for_overwrite<char[]>(kScratchBytes)) {}
  Core& core;
  asio::io_context ioc{1};
  std::unique_ptr<char[]> scratch;  // where every read of this thread lands first
  // Lent as the response body to requests answered on this thread, and taken back once the
  // response is out: busy connections share one grown buffer, idle ones hold none.
  std::string spareBody;
  Connection* connections = nullptr;
  std::optional<asio::steady_timer> trimTimer;
  bool trimArmed = false;
  bool stopping = false;
  bool draining = false;  // graceful stop: no new requests after the ones in flight
  // Handlers running on this thread; per thread so that counting costs no shared cache line.
  std::atomic<std::size_t> handlersRunning{0};
  std::optional<WorkGuard> guard;
  std::thread thread;
};

// Buffers of closed connections go back to the system rather than stay with the allocator: a
// trim runs shortly after a burst of closes, once per burst (a trim walks the whole heap).
void trimSoon(Shard& shard) {
  if (shard.trimArmed || shard.stopping) return;
  shard.trimArmed = true;
  if (!shard.trimTimer) shard.trimTimer.emplace(shard.ioc);
  shard.trimTimer->expires_after(std::chrono::milliseconds(200));
  shard.trimTimer->async_wait([&shard](const error_code& ec) {
    shard.trimArmed = false;
    if (!ec) malloc_trim(0);
  });
}

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shard& shard, tcp::socket socket) : shard_(shard), socket_(std::move(socket)) {
    next_ = shard_.connections;
    if (next_) next_->prev_ = this;
    shard_.connections = this;
    if (shard_.core.openConnections) shard_.core.openConnections->add(1);
    shard_.core.budget.open.fetch_add(1, std::memory_order_relaxed);
    since_ = shard_.core.budget.sequence.fetch_add(1, std::memory_order_relaxed);
    // Read once: every request of the connection carries it (who the client is).
    error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      const auto address = remote.address();
      peer_ = address.is_v4() ? base::ip::Address::fromV4(address.to_v4().to_uint())
                              : base::ip::Address::fromV6(address.to_v6().to_bytes());
    }
  }

  ~Connection() {
    if (shard_.core.openConnections) shard_.core.openConnections->add(-1);
    if (!closed()) shard_.core.budget.open.fetch_sub(1, std::memory_order_relaxed);
    settle(0);
    if (prev_) {
      prev_->next_ = next_;
    } else {
      shard_.connections = next_;
    }
    if (next_) next_->prev_ = prev_;
  }

  Connection* next() const { return next_; }

  // A request that has begun to arrive but is not complete yet; a connection that has sent
  // nothing since it was opened counts as a head not sent yet.
  bool unfinished() const { return state_ == State::head || state_ == State::body; }
  bool inHead() const { return !parser_ || !parser_->is_header_done(); }
  std::uint64_t since() const { return since_; }
  std::size_t held() const { return held_; }

  // Closed to make room (budget or descriptors): no answer, the peer sees the connection end.
  void shedNow() { closeNow(); }

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec || shard_.stopping) return closeNow();
    enter(State::head);
    pump();  // the request is usually there already
    if (shard_.draining && idle()) closeNow();
  }

  // Graceful stop: an idle connection closes now; one with a request in flight (or partly
  // received) closes after its answer (finishResponse).
  void closeWhenIdle() {
    if (idle()) closeNow();
  }

  // The server stops: end the request in flight and drop the connection.
  void abort() {
    if (state_ == State::serving) scope_->cancel();
    closeNow();
  }

  // The graceful stop's deadline has passed: as abort, counted for the report (a connection
  // whose last answer is out and that only drains its input has nothing left to cut).
  void cut() {
    if (closed()) return;
    if (state_ != State::lingering) {
      Core& core = shard_.core;
      core.connectionsCut.fetch_add(1, std::memory_order_relaxed);
      if (!idle()) core.requestsCut.fetch_add(1, std::memory_order_relaxed);
    }
    abort();
  }

 private:
  // ---- reading
  //
  // Asio registers the socket with epoll edge-triggered: a readiness event that comes while no
  // wait is armed is dropped. A wait is therefore armed only right after a recv of the same
  // handler run found the socket drained (a short read, or nothing), so every later arrival
  // raises a new event that the wait sees. A request thus costs one recv; async_read_some
  // would add a speculative second one that finds nothing.

  enum class Got { data, drained, gone };

  // Reads what is there into the thread's scratch buffer.
  Got receive(std::string_view& data) {
    char* buf = shard_.scratch.get();
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, kScratchBytes, 0);
      if (n > 0) {
        data = std::string_view(buf, static_cast<std::size_t>(n));
        return Got::data;
      }
      if (n == 0) return Got::gone;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::drained;
      return Got::gone;  // reset, or the socket failed
    }
  }

  void armWait() {
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->reading_ = false;
      if (self->closed()) return;
      if (ec) return self->peerLost();
      self->onReadable();
    });
  }

  void onReadable() {
    if (state_ == State::lingering) return drain();
    if (state_ == State::serving || state_ == State::writing || state_ == State::continuing) return watch();
    pump();
  }

  // Reads and serves until the socket is drained or the connection has to wait for a handler
  // or a write. Does nothing while a wait is armed: its completion comes back here.
  void pump() {
    if (reading_ || closed()) return;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      std::string_view data;
      const Got got = receive(data);
      if (got == Got::gone) return peerLost();
      if (got == Got::drained) return armWait();
      const bool drained = data.size() < kScratchBytes;
      if (!advance(data)) return;
      if (drained) return armWait();
    }
    // More is coming: the other connections of this thread get their turn first.
    reading_ = true;
    asio::post(shard_.ioc, [self = shared_from_this()] {
      self->reading_ = false;
      if (!self->closed()) self->onReadable();
    });
  }

  // While a handler runs or a response is being written: is the peer still there? Bytes
  // arriving now are the next request: they are kept and the watch ends there.
  void watch() {
    std::string_view data;
    const Got got = receive(data);
    if (got == Got::gone) return peerLost();
    if (got == Got::drained) return armWait();
    appendPending(data);
    account();
  }

  // The peer closed or reset the connection (or its socket failed).
  void peerLost() {
    peerGone_ = true;
    if (state_ == State::serving) return scope_->cancel();                // the answer's path closes after it
    if (state_ == State::writing || state_ == State::continuing) return;  // so does the write's
    closeNow();
  }

  // Carries on after a handler or a write: serves what is kept, then reads on.
  void resume() {
    if (advance({})) pump();
  }

  // Feeds the parser from `fresh` (just read into the scratch buffer) and from bytes kept
  // earlier, and serves every complete request found. Returns true when all input is used and
  // the connection wants more; false when it waits for a handler or a write, or is closing.
  bool advance(std::string_view fresh) {
    const bool goesOn = parseAndServe(fresh);
    account();
    return goesOn;
  }

  // What this connection's unfinished request holds, reported to the server's budget.
  void account() { settle(unfinished() ? pending_.capacity() + req_.body.size() : pending_.capacity()); }
  void settle(std::size_t now) {
    ConnectionBudget& b = shard_.core.budget;
    if (now >= held_) {
      b.held.fetch_add(now - held_, std::memory_order_relaxed);
    } else {
      b.held.fetch_sub(held_ - now, std::memory_order_relaxed);
    }
    held_ = now;
    if (b.overBudget()) b.requestMemoryShed();
  }

  bool parseAndServe(std::string_view fresh) {
    bool fromFresh = pendingEmpty() && !fresh.empty();
    if (!fromFresh && !fresh.empty()) appendPending(fresh);
    for (;;) {
      std::string_view in = fromFresh ? fresh : pendingView();
      if (in.empty()) return true;
      if (!parser_) beginRequest();
      const std::size_t before = in.size();
      const Parse result = feed(in);
      if (fromFresh) {
        setPending(in);
        fromFresh = false;
      } else {
        consumePending(before - in.size());
      }
      if (result == Parse::needMore) {
        if (parser_->is_header_done()) enter(State::body);  // progress: the body limit starts again
        return sendContinueIfExpected();
      }
      if (result == Parse::failed) {
        respondToFailure();
        return false;
      }
      if (result == Parse::broken) {
        closeNow();
        return false;
      }
      if (!dispatch()) return false;
    }
  }

  Parse feed(std::string_view& in) {
    // Some old clients send a stray CRLF after a POST body.
    while (skipNewlines_ > 0 && !in.empty() && (in.front() == '\r' || in.front() == '\n')) {
      in.remove_prefix(1);
      --skipNewlines_;
    }
    if (in.empty()) return Parse::needMore;
    skipNewlines_ = 0;
    return detail::feedRequest(*parser_, in, failStatus_);
  }

  void beginRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.rawPath.clear();
    req_.rawQuery.clear();
    req_.body.clear();
    req_.versionMajor = 1;
    req_.versionMinor = 1;
    resp_.status = 200;
    resp_.headers.clear();
    resp_.body.clear();
    continueSent_ = false;
    if (servedAny_) since_ = shard_.core.budget.sequence.fetch_add(1, std::memory_order_relaxed);
    parser_.emplace(req_, shard_.core.limits);
    if (state_ != State::head) enter(State::head);  // a fresh connection's limit runs from the accept
  }

  // ---- serving

  // Starts the handler coroutine; its completion (onServed) sends the answer. Returns false:
  // the connection goes on from there.
  bool dispatch() {
    enter(State::serving);  // the handler's own deadline bounds it
    markAnswerStart();
    closeAfter_ = parser_->wantsClose();
    keepAlive10_ = parser_->keepAlive10();
    lastWasPost_ = req_.method == "POST";
    req_.scope = base::Scope::root();
    req_.peer = peer_;
    scope_ = req_.scope;
    // The body is built in the thread's buffer, which comes back in finishResponse.
    if (resp_.body.capacity() < shard_.spareBody.capacity()) resp_.body.swap(shard_.spareBody);
    shard_.handlersRunning.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(
        shard_.ioc, shard_.core.handler.serve(req_, resp_),
        [self = shared_from_this()](const std::exception_ptr& failure) { self->onServed(failure); });
    // A handler that waits has the peer watched meanwhile, so that its scope ends when the peer
    // goes away. One that did not wait has its completion queued already, ahead of this check.
    asio::post(shard_.ioc, [self = shared_from_this()] {
      if (self->state_ == State::serving && !self->peerGone_ && !self->reading_) self->watch();
    });
    return false;
  }

  // A handler threw: like a panic in a Go handler, it is logged and the connection dropped.
  void handlerFailed(const std::exception_ptr& e) {
    if (shard_.core.errorLog) {
      error_code ec;
      const auto peer = socket_.remote_endpoint(ec);
      const std::string who = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
      shard_.core.errorLog("http: panic serving " + who + ": " + exceptionText(e));
    }
    closeNow();
  }

  void onServed(const std::exception_ptr& failure) {
    shard_.handlersRunning.fetch_sub(1, std::memory_order_relaxed);
    if (closed()) return;
    if (failure) return handlerFailed(failure);
    if (sendResponse()) resume();
  }

  // ---- writing

  bool sendResponse() {
    wire::HeadContext ctx;
    ctx.http11 = req_.versionMajor == 1 && req_.versionMinor >= 1;
    ctx.head = req_.method == "HEAD";
    ctx.closeAfter = closeAfter_ || shard_.draining;
    ctx.keepAlive10 = keepAlive10_;
    const bool withBody = wire::writeHead(head_, resp_, ctx);
    closeAfter_ = ctx.closeAfter;
    sentBodyBytes_ = withBody ? resp_.body.size() : 0;
    return send(withBody ? std::string_view(resp_.body) : std::string_view());
  }

  // Writes head_ and `body`: at once if the socket takes it all, else asynchronously.
  // Returns true when the response is out and the connection goes on.
  bool send(std::string_view body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                    asio::buffer(body.data(), body.size())};
    error_code ec;
    std::size_t n = 0;
    do {
      n = socket_.write_some(buffers, ec);
    } while (ec == asio::error::interrupted);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      closeNow();
      return false;
    }
    if (n == head_.size() + body.size()) return finishResponse();
    writeRest(buffers, n);
    return false;
  }

  // Writes what the socket has not taken yet (`buffers` less its first `written` bytes), one
  // write at a time: each write the client takes is progress and starts the write time limit
  // again, so only an answer that stops moving is cut.
  void writeRest(std::array<asio::const_buffer, 2> buffers, std::size_t written) {
    if (written >= buffers[0].size()) {
      buffers = {buffers[1] + (written - buffers[0].size()), asio::const_buffer()};
    } else {
      buffers[0] += written;
    }
    if (buffers[0].size() == 0) {
      if (finishResponse()) resume();
      return;
    }
    enter(State::writing);
    socket_.async_write_some(buffers,
                             [self = shared_from_this(), buffers](const error_code& e, std::size_t n) {
                               if (self->closed()) return;
                               if (e) return self->closeNow();
                               self->writeRest(buffers, n);
                             });
  }

  bool finishResponse() {
    reportAnswered();
    parser_.reset();
    servedAny_ = true;
    releaseBuffers();
    account();
    if (closeAfter_ || shard_.draining) {
      lingerThenClose();
      return false;
    }
    if (peerGone_) {
      closeNow();
      return false;
    }
    skipNewlines_ = lastWasPost_ ? 4 : 0;
    enter(State::idle);
    return true;
  }

  // The response body buffer goes back to the thread (when it is the larger one); what stays
  // with the connection between requests is small.
  void releaseBuffers() {
    std::string& spare = shard_.spareBody;
    if (resp_.body.capacity() > spare.capacity() && resp_.body.capacity() <= kSpareBodyMax) {
      resp_.body.clear();
      spare.swap(resp_.body);
    }
    if (resp_.body.capacity() > kIdleKeepBytes) std::string().swap(resp_.body);
    if (req_.body.capacity() > kIdleKeepBytes) std::string().swap(req_.body);
    if (req_.headers.size() > kKeepFields) std::vector<Field>().swap(req_.headers);
  }

  // "Expect: 100-continue": the client waits for this before it sends the body. Returns
  // false when the interim answer is still being written (its completion reads on).
  bool sendContinueIfExpected() {
    if (continueSent_ || !parser_->is_header_done() || parser_->is_done() || !parser_->expectsContinue()) {
      return true;
    }
    continueSent_ = true;
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      closeNow();
      return false;
    }
    if (n == kContinue.size()) return true;
    enter(State::continuing);
    asio::async_write(socket_, asio::buffer(kContinue.substr(n).data(), kContinue.size() - n),
                      [self = shared_from_this()](const error_code& e, std::size_t) {
                        if (self->closed()) return;
                        if (e || self->peerGone_) return self->closeNow();
                        self->enter(State::body);
                        self->resume();
                      });
    return false;
  }

  // A request that cannot be served: answer, then close.
  void respondToFailure() {
    closeAfter_ = true;
    markAnswerStart();
    switch (failStatus_) {
      case 413:
        resp_.status = 413;
        resp_.headers.assign({Field{"Content-Type", "application/json"}});
        resp_.body.assign(kBodyTooLarge);
        sendResponse();
        return;
      case 400:
        if (!parser_->inChunkedBody()) {
          plainError("400 Bad Request", "400 Bad Request");
          return;
        }
        // The head was accepted, so the answer is the API's error body, as for a body too large
        // or too slow.
        resp_.status = 400;
        resp_.headers.assign({Field{"Content-Type", "application/json"}});
        resp_.body.assign(kMalformedChunks);
        sendResponse();
        return;
      case 417:
        resp_.status = 417;
        resp_.headers.assign({Field{"Connection", "close"}});
        resp_.body.clear();
        sendResponse();
        return;
      case 431:
        plainError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        return;
      case 501:
        plainError("501 Not Implemented", "Unsupported transfer encoding");
        return;
      default:
        plainError("400 Bad Request", "400 Bad Request");
        return;
    }
  }

  void plainError(std::string_view status, std::string_view text) {
    resp_.status = std::atoi(std::string(status.substr(0, 3)).c_str());
    sentBodyBytes_ = text.size();
    head_.assign("HTTP/1.1 ");
    head_.append(status);
    head_.append(kErrorHeaders);
    head_.append(text);
    send({});
  }

  // ---- closing

  void lingerThenClose() {
    clearPending();
    if (peerGone_) return closeNow();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    enter(State::lingering);
    if (!reading_) drain();
  }

  // Reads and drops whatever still comes, until the peer closes or the linger time is up.
  void drain() {
    for (int i = 0; i < kDrainReadsPerWakeup; ++i) {
      std::string_view data;
      const Got got = receive(data);
      if (got == Got::gone) return closeNow();
      if (got == Got::drained) return armWait();
    }
    reading_ = true;
    asio::post(shard_.ioc, [self = shared_from_this()] {
      self->reading_ = false;
      if (!self->closed()) self->drain();
    });
  }

  void closeNow() {
    if (closed()) return;
    enter(State::closed);
    shard_.core.budget.open.fetch_sub(1, std::memory_order_relaxed);
    error_code ec;
    socket_.close(ec);
    if (timer_) timer_->cancel();
    clearPending();
    const bool large = held_ >= (std::size_t{64} << 10);
    // Nothing of an unfinished request is kept once its connection is gone.
    std::string().swap(req_.body);
    settle(0);
    // A large answer cut short is freed with the connection, once its aborted write completes.
    if (large || resp_.body.capacity() >= (std::size_t{64} << 10)) trimSoon(shard_);
  }

  // ---- states and time limits
  //
  // A connection is in exactly one State at a time, and enter() is the one place that changes
  // it. Each state has its own time limit (none for some); entering a state moves the deadline.
  // The timer is re-armed only when the new deadline is earlier than the armed one, or when it
  // fires early, so a request costs a clock read per state and no timer operation.
  //
  //   head        a request head is arriving; a new connection starts here (limit: header)
  //                 -> body, serving, writing or lingering (a refusal), closed
  //   body        its body is arriving (limit: body, restarted by each byte)
  //                 -> continuing, serving, writing or lingering (a refusal), closed
  //   continuing  "100 Continue" is being written; the body follows (limit: body) -> body, closed
  //   serving     the handler coroutine runs (bounded by its own deadline)
  //                 -> writing, idle, lingering, closed
  //   writing     the answer is partly written and the rest waits for the socket (limit:
  //               write, restarted by each write the client takes) -> idle, lingering, closed
  //   idle        keep-alive, between requests (limit: idle) -> head, closed
  //   lingering   the last answer is out; input is drained before the close (limit: linger)
  //                 -> closed
  //   closed      the socket is closed; the object lives on only while a handler or a
  //               completion still holds it
  //
  // Besides the state, a connection notes facts about the current request (closeAfter_,
  // keepAlive10_, continueSent_, lastWasPost_), whether the peer is gone (peerGone_), and whether
  // a wait for input is armed (reading_), which every state but closed may have.

  enum class State { head, body, continuing, serving, writing, idle, lingering, closed };
  using Clock = asio::steady_timer::clock_type;

  std::chrono::milliseconds limitOf(State st) const {
    switch (st) {
      case State::head:
        return shard_.core.headerTimeout;
      case State::body:
      case State::continuing:
        return shard_.core.bodyTimeout;
      case State::idle:
        return shard_.core.idleTimeout;
      case State::writing:
        return shard_.core.writeTimeout;
      case State::lingering:
        return std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime);
      case State::serving:
      case State::closed:
        break;
    }
    return std::chrono::milliseconds(0);
  }

  void enter(State st) {
    state_ = st;
    const std::chrono::milliseconds limit = limitOf(st);
    if (limit.count() <= 0) return;  // no limit here: a wait still armed finds nothing to do
    deadline_ = Clock::now() + limit;
    armTimer();
  }

  bool closed() const { return state_ == State::closed; }

  void armTimer() {
    if (!timer_) timer_.emplace(shard_.ioc);
    if (timerWaiting_ && timerAt_ <= deadline_) return;
    timerAt_ = deadline_;
    timerWaiting_ = true;
    timer_->expires_at(deadline_);  // a wait still pending completes as aborted
    timer_->async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // replaced by a later wait, or closed
      self->timerWaiting_ = false;
      if (self->limitOf(self->state_).count() <= 0) return;
      if (Clock::now() < self->deadline_) return self->armTimer();
      self->onDeadline();
    });
  }

  void onDeadline() {
    switch (state_) {
      case State::head:
        // Not one byte of a request: nothing to answer.
        if (!parser_) return closeNow();
        return timedOut(kHeaderTimedOut);
      case State::body:
        return timedOut(kBodyTimedOut);
      default:  // idle, lingering, writing; continuing (an interim answer is half written)
        return closeNow();
    }
  }

  // A request that did not arrive in time: 408 and close.
  void timedOut(std::string_view body) {
    closeAfter_ = true;
    markAnswerStart();
    req_.method.clear();  // whatever was read of it, the answer has its body
    resp_.status = 408;
    resp_.headers.assign({Field{"Content-Type", "application/json"}});
    resp_.body.assign(body);
    sendResponse();
  }

  // ---- access log

  void markAnswerStart() {
    if (shard_.core.onAnswered) answerStart_ = std::chrono::steady_clock::now();
  }

  void reportAnswered() {
    if (!shard_.core.onAnswered || !parser_) return;  // an interim answer, or nothing to report
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    std::string who = "?";
    if (!ec) {
      const std::string ip = peer.address().to_string();
      who = (peer.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(peer.port());
    }
    const Answered answered{who, req_, resp_.status, sentBodyBytes_,
                            std::chrono::steady_clock::now() - answerStart_};
    try {
      shard_.core.onAnswered(answered);
    } catch (...) {
    }
  }

  // Nothing of a request is in hand: no handler, no write, no bytes of a next request.
  bool idle() const {
    return (state_ == State::idle || (state_ == State::head && !parser_)) && pendingEmpty();
  }

  // ---- bytes read but not parsed yet

  bool pendingEmpty() const { return pendingHead_ == pending_.size(); }
  std::string_view pendingView() const {
    return {pending_.data() + pendingHead_, pending_.size() - pendingHead_};
  }
  void consumePending(std::size_t n) {
    pendingHead_ += n;
    if (pendingEmpty()) clearPending();
  }
  void appendPending(std::string_view more) {
    if (pendingHead_ > 0) {
      pending_.erase(0, pendingHead_);
      pendingHead_ = 0;
    }
    pending_.append(more);
  }
  void setPending(std::string_view rest) {
    clearPending();
    pending_.assign(rest);
  }
  void clearPending() {
    std::string().swap(pending_);
    pendingHead_ = 0;
  }

  Shard& shard_;
  tcp::socket socket_;
  base::ip::Address peer_;  // unknown when the socket could not tell
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;

  std::string pending_;
  std::size_t pendingHead_ = 0;
  std::optional<detail::RequestParser> parser_;
  Request req_;
  Response resp_;
  std::string head_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point deadline_{};
  Clock::time_point timerAt_{};  // when the armed wait ends
  State state_ = State::head;
  bool timerWaiting_ = false;

  std::optional<base::Scope>
      scope_;  // the request's scope while its handler runs (req_.scope may be replaced)

  std::chrono::steady_clock::time_point answerStart_{};
  std::size_t sentBodyBytes_ = 0;
  std::size_t held_ = 0;     // what this connection counts in the budget
  std::uint64_t since_ = 0;  // when the request now arriving began, in the budget's sequence
  bool servedAny_ = false;
  int failStatus_ = 0;
  int skipNewlines_ = 0;
  bool reading_ = false;     // a wait for input is armed (or a read turn posted)
  bool peerGone_ = false;    // the peer closed or reset its side
  bool closeAfter_ = false;  // close after the current response
  bool keepAlive10_ = false;
  bool lastWasPost_ = false;
  bool continueSent_ = false;
};

// Runs on a shard's own thread. Closes that thread's oldest unfinished requests: for the memory
// budget until the server is back within it; for descriptors, enough of them to let new
// connections in, half-sent heads before bodies. Every thread sheds its own, so "oldest" holds
// per thread, which is what the budget needs: the requests that have held memory longest go.
void shed(Shard& shard, bool forDescriptors) {
  ConnectionBudget& b = shard.core.budget;
  if (!forDescriptors) b.memoryShedPending.store(false);
  std::vector<Connection*> candidates;
  for (Connection* c = shard.connections; c; c = c->next()) {
    if (c->unfinished()) candidates.push_back(c);
  }
  const auto older = [forDescriptors](const Connection* x, const Connection* y) {
    if (forDescriptors && x->inHead() != y->inHead()) return x->inHead();
    return x->since() < y->since();
  };
  std::sort(candidates.begin(), candidates.end(), older);
  std::size_t toFree = 0;
  if (forDescriptors) {
    // Room for a burst of new connections: a sixty-fourth of the limit, split over the threads.
    toFree = std::max<std::size_t>(8, b.maxConnections / 64 / std::max<std::size_t>(shard.core.shards, 1));
  }
  std::size_t closed = 0;
  for (Connection* c : candidates) {
    if (forDescriptors ? closed >= toFree : !b.overBudget()) break;
    c->shedNow();
    ++closed;
  }
  if (closed > 0) trimSoon(shard);
}

bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

}  // namespace

struct Server::Impl {
  Impl(const Handler& handler, ServerOptions opts)
      : options(std::move(opts)),
        core{handler,
             detail::Limits{options.maxHeaderBytes, options.maxBodyBytes, &handler},
             options.errorLog,
             options.headerTimeout,
             options.bodyTimeout,
             options.idleTimeout,
             options.writeTimeout,
             options.openConnections,
             options.onAnswered} {
    std::size_t n = options.ioThreads ? options.ioThreads : std::thread::hardware_concurrency();
    n = std::max<std::size_t>(n, 1);
    core.shards = n;
    core.budget.maxHeldBytes = options.connectionBudgetBytes;
    core.budget.reserve = options.descriptorReserve;
    for (std::size_t i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>(core));
    core.budget.shedAll = [this](bool forDescriptors) { shedAll(forDescriptors); };
  }

  ServerOptions options;
  Core core;
  std::vector<std::unique_ptr<Shard>> shards;
  // Both live on shards[0]'s io_context.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::chrono::milliseconds backoff{0};
  std::string boundText;
  std::uint16_t port = 0;
  std::size_t nextShard = 0;
  bool acceptorClosed = false;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false, stopped = false, draining = false, ended = false;
  std::optional<base::Error> failure;
  std::atomic<std::size_t> running{0};  // I/O threads still in their io_context
  std::once_flag joined;
  std::thread deadlineThread;  // the graceful stop's deadline (shutdown)
  StopReport report;           // under mu

  // Runs on its own thread from shutdown(): when serving has not ended by the deadline, every
  // connection still open is cut; handlers that were running get kCutGrace to come back, then
  // wait() returns whatever still runs.
  void enforceDeadline() {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, options.shutdownTimeout, [&] { return ended || stopped; })) return;
    report.deadlinePassed = true;
    lock.unlock();
    for (auto& shard : shards) {
      asio::post(shard->ioc, [sh = shard.get()] {
        sh->stopping = true;
        for (Connection* c = sh->connections; c;) {
          Connection* next = c->next();
          c->cut();
          c = next;
        }
      });
    }
    lock.lock();
    // The counts of what was cut are read by stopReport: serving may end (and wait() return)
    // before this thread wakes.
    if (cv.wait_for(lock, kCutGrace, [&] { return ended; })) return;
    for (const auto& shard : shards) report.handlersLeft += shard->handlersRunning.load();
    lock.unlock();
    finish(std::nullopt);
  }

  void joinThreads() {
    std::call_once(joined, [this] {
      for (auto& shard : shards) shard->thread.join();
    });
  }

  // An I/O thread returns from its io_context only once its work guard is gone (stop or
  // graceful stop) and its last connection has closed; the last one ends serving.
  void threadDone() {
    if (running.fetch_sub(1) == 1) finish(std::nullopt);
  }

  void closeAcceptor() {
    acceptorClosed = true;
    error_code ec;
    acceptor->close(ec);
    retry->cancel();
  }

  void accept() {
    if (acceptorClosed) return;
    Shard& target = *shards[nextShard];
    nextShard = (nextShard + 1) % shards.size();
    acceptor->async_accept(target.ioc, [this, &target](const error_code& ec, tcp::socket socket) {
      onAccept(ec, std::move(socket), target);
    });
  }

  void onAccept(const error_code& ec, tcp::socket socket, Shard& target) {
    if (acceptorClosed) return;
    if (ec) return acceptFailed(ec);
    backoff = std::chrono::milliseconds(0);
    checkDescriptors();
    asio::post(target.ioc, [&target, s = std::move(socket)]() mutable {
      std::make_shared<Connection>(target, std::move(s))->start();
    });
    accept();
  }

  // Like Go's accept loop: running out of descriptors or memory is waited out with a growing
  // pause (5 ms up to 1 s) and logged; anything else ends serving.
  void acceptFailed(const error_code& ec) {
    if (ec.value() == EMFILE || ec.value() == ENFILE) shedAll(true);
    const std::string text = "accept tcp " + boundText + ": accept4: " + detail::errnoText(ec.value());
    if (ec.value() == ECONNABORTED) return accept();
    if (!temporaryAcceptError(ec)) return finish(base::Error(text));
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    if (options.errorLog)
      options.errorLog("http: Accept error: " + text + "; retrying in " + durationText(backoff));
    retry->expires_after(backoff);
    retry->async_wait([this](const error_code& e) {
      if (!e) accept();
    });
  }

  // Runs on the acceptor's thread after each accept. Connections near the descriptor limit: the
  // oldest unfinished requests make room, with one warning line per shortage, not per close.
  void checkDescriptors() {
    ConnectionBudget& b = core.budget;
    if (b.maxConnections == 0) return;
    const std::size_t open = b.open.load(std::memory_order_relaxed);
    if (open + 1 >= b.maxConnections) {
      if (!b.descriptorsShort.exchange(true) && options.errorLog) {
        options.errorLog("http: descriptors running short (" + std::to_string(open + 1) +
                         " connections open, limit " + std::to_string(b.maxConnections + b.reserve) +
                         " less " + std::to_string(b.reserve) +
                         " in reserve): closing the oldest unfinished requests");
      }
      shedAll(true);
    } else if (open + b.reserve / 2 < b.maxConnections) {
      b.descriptorsShort.store(false);  // the shortage is over; the next one is announced again
    }
  }

  void shedAll(bool forDescriptors) {
    for (auto& shard : shards) {
      asio::post(shard->ioc, [sh = shard.get(), forDescriptors] { shed(*sh, forDescriptors); });
    }
  }

  void finish(std::optional<base::Error> error) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    failure = std::move(error);
    cv.notify_all();
  }
};

Server::Server(const Handler& handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

// NOLINTNEXTLINE(bugprone-exception-escape): stop() throws only when a thread or mutex fails
Server::~Server() {
  stop();
  if (impl_->deadlineThread.joinable()) impl_->deadlineThread.join();
}

base::Status Server::start(const std::string& address) {
  Impl& s = *impl_;
  auto listener = detail::openListenSocket(address);
  if (!listener) return base::unexpected(listener.error());
  Shard& first = *s.shards.front();
  s.acceptor.emplace(first.ioc);
  error_code ec;
  s.acceptor->assign(listener->family == AF_INET6 ? tcp::v6() : tcp::v4(), listener->fd, ec);
  if (ec) {
    ::close(listener->fd);
    return base::fail("listen tcp " + listener->boundText + ": " + ec.message());
  }
  s.retry.emplace(first.ioc);
  if (rlimit limit{}; s.options.descriptorReserve > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                      limit.rlim_cur != RLIM_INFINITY) {
    const auto cur = static_cast<std::size_t>(limit.rlim_cur);
    s.core.budget.maxConnections =
        cur > 2 * s.options.descriptorReserve ? cur - s.options.descriptorReserve : cur / 2;
  }
  s.port = listener->port;
  s.boundText = listener->boundText;
  s.running = s.shards.size();
  for (auto& shard : s.shards) {
    shard->guard.emplace(shard->ioc.get_executor());
    shard->thread = std::thread([&s, io = &shard->ioc] {
      io->run();
      s.threadDone();
    });
  }
  asio::post(first.ioc, [&s] { s.accept(); });
  std::lock_guard lock(s.mu);
  s.started = true;
  return {};
}

std::uint16_t Server::port() const {
  return impl_->port;
}

base::Status Server::wait() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.ended; });
  if (s.failure) return base::unexpected(*s.failure);
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped) return;
    s.stopped = true;
    s.cv.notify_all();  // the graceful stop's deadline is moot
  }
  asio::post(s.shards.front()->ioc, [&s] { s.closeAcceptor(); });
  for (auto& shard : s.shards) {
    asio::post(shard->ioc, [sh = shard.get()] {
      sh->stopping = true;
      for (Connection* c = sh->connections; c; c = c->next()) c->abort();
    });
    shard->guard.reset();
  }
  // Each thread returns once its connections are gone, including those whose handler was
  // still running (their work guard holds the io_context until the answer is back).
  s.joinThreads();
  s.finish(std::nullopt);
}

void Server::shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped || s.draining) return;
    s.draining = true;
  }
  // The listener is closed before this returns, so that a connection attempted afterwards is
  // refused rather than accepted and dropped.
  std::promise<void> closed;
  asio::post(s.shards.front()->ioc, [&s, &closed] {
    s.closeAcceptor();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& shard : s.shards) {
    asio::post(shard->ioc, [sh = shard.get()] {
      sh->draining = true;
      for (Connection* c = sh->connections; c;) {
        Connection* next = c->next();  // closing may end c
        c->closeWhenIdle();
        c = next;
      }
    });
    shard->guard.reset();
  }
  if (s.options.shutdownTimeout.count() > 0) s.deadlineThread = std::thread([&s] { s.enforceDeadline(); });
}

StopReport Server::stopReport() const {
  std::lock_guard lock(impl_->mu);
  StopReport report = impl_->report;
  // Counted on the I/O threads before the connections closed, so before serving ended.
  report.connectionsCut = impl_->core.connectionsCut.load();
  report.requestsCut = impl_->core.requestsCut.load();
  return report;
}

base::Status serve(const std::string& address, const Handler& handler, const ServerOptions& options,
                   const std::function<void(std::uint16_t port)>& onListening) {
  Server server(handler, options);
  if (auto started = server.start(address); !started) return started;
  if (onListening) onListening(server.port());
  auto result = server.wait();
  if (result) return base::fail("http: Server closed");
  return result;
}

}  // namespace net::http
