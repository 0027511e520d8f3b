#include "net/client/client.h"

#include <atomic>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "net/client/curl.h"
#include "net/http/text.h"

namespace net::http {
namespace {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Request checks, in the order and with the texts of Go's net/http and net/url, so that callers
// and logs see the same errors whatever went wrong.

// Control characters other than blank and tab could end a header line early and add lines of
// the sender's choosing, so such values are refused.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Go's canonical form of a header name (content-type -> Content-Type), used in error texts.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!validToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

struct Target : base::url::Parts {
  std::string wire;  // the URL handed to libcurl
};

// Reads the URL; returns the cause when the text is not one.
std::optional<std::string> parseUrl(std::string_view raw, Target& t) {
  auto parts = base::url::parse(raw);
  if (!parts) return parts.error().text();
  static_cast<base::url::Parts&>(t) = std::move(*parts);
  // libcurl refuses blanks that Go would escape on the wire.
  for (char c : raw) t.wire += c == ' ' ? std::string("%20") : std::string(1, c);
  return std::nullopt;
}

// "POST" -> "Post", as Go names the operation of a failed request.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  for (char c : method.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::text::equalFold(h.name, name); });
}

// libcurl's functions. Every use below comes after Client::send found the library loaded.
const detail::CurlApi& curl() {
  static const detail::CurlApi* api = detail::loadCurl();
  return *api;
}

// ---------------------------------------------------------------------------------------------
// One exchange in flight.

struct Transfer {
  enum class Phase { Queued, Running, Done };

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  // Written by the worker thread while the exchange runs; read by the caller once Done.
  OutResponse response;
  bool headersDone = false;   // a final status line and its header block have arrived
  std::size_t maxBody = 0;    // bytes of body kept at most; the exchange ends beyond them
  std::string dialedAddress;  // first address a connection was opened to, "ip:port"
  CURLcode result = CURLE_OK;
  Target target;  // where it goes, for the error texts

  // Guarded by Impl::mu.
  Phase phase = Phase::Queued;
  bool abortRequested = false;
  // Called once, with Impl::mu held, when the phase becomes Done; it only posts to the waiting
  // coroutine's executor.
  std::function<void()> onDone;

  void done() {
    phase = Phase::Done;
    if (auto notify = std::exchange(onDone, nullptr)) notify();
  }

  ~Transfer() {
    if (easy != nullptr) curl().easy_cleanup(easy);
    curl().slist_free_all(headerList);
  }
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void onHeaderLine(Transfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t.headersDone) return;  // trailers after a chunked body are not headers
  OutResponse& r = t.response;
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) answers are replaced by the final one.
    const std::size_t sp = line.find(' ');
    r.status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])) != 0;
           ++i) {
        r.status = r.status * 10 + (line[i] - '0');
      }
    }
    r.headers.clear();
  } else if (line.empty()) {
    if (r.status >= 200) t.headersDone = true;
  } else if ((line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
    r.headers.back().value += ' ';
    r.headers.back().value += trimBlanks(line);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  onHeaderLine(*static_cast<Transfer*>(user), std::string_view(data, size * count));
  return size * count;
}

size_t bodyCallback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string& body = t.response.body;
  const std::size_t room = t.maxBody - std::min(body.size(), t.maxBody);
  body.append(data, std::min(n, room));
  // Taking less than offered ends the exchange (CURLE_WRITE_ERROR) and drops the connection.
  return n <= room ? n : 0;
}

std::string formatAddress(const sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return {};
}

// Opens sockets as libcurl would, noting the peer address for "dial tcp <addr>: ..." texts.
curl_socket_t openSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.dialedAddress.empty()) t.dialedAddress = formatAddress(&address->addr);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The cause of a failed exchange in Go's words where there is a counterpart.
std::string failureCause(const Transfer& t, const Target& target) {
  long osErrno = 0;
  curl().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  switch (t.result) {
    case CURLE_OPERATION_TIMEDOUT:
      return "net/http: request canceled (Client.Timeout exceeded while awaiting headers)";
    case CURLE_COULDNT_CONNECT: {
      if (osErrno == 0) break;
      std::string addr = t.dialedAddress;
      if (addr.empty()) {
        addr = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
        addr +=
            ":" + (target.port.empty() ? std::string(target.scheme == "https" ? "443" : "80") : target.port);
      }
      return fmt::format("dial tcp {}: connect: {}", addr,
                         lowerFirst(std::strerror(static_cast<int>(osErrno))));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", target.host);
    case CURLE_GOT_NOTHING:
      return "EOF";
    default:
      break;
  }
  if (t.errorText[0] != '\0') return t.errorText;
  return curl().easy_strerror(t.result);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The worker: one thread drives every exchange of the client through one curl multi handle,
// whose connection cache and DNS cache all exchanges share. Callers hand their transfer over,
// wait on the transfer's condition variable, and ask the worker to drop the transfer when their
// scope ends; curl_multi_wakeup interrupts the worker's poll at once, so that takes
// milliseconds rather than a progress-callback period.

struct Client::Impl {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<Transfer*> toAdd;    // guarded by mu
  std::vector<Transfer*> toAbort;  // guarded by mu
  bool stopping = false;           // guarded by mu
  std::thread worker;

  Impl() {
    multi = curl().multi_init();
    curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl().multi_wakeup(multi);
    worker.join();
    curl().multi_cleanup(multi);
  }

  void wake() { curl().multi_wakeup(multi); }

  // Takes the queued requests; called with mu held.
  void takeRequests() {
    for (Transfer* t : toAdd) {
      if (curl().multi_add_handle(multi, t->easy) == CURLM_OK) {
        t->phase = Transfer::Phase::Running;
      } else {
        t->result = CURLE_FAILED_INIT;
        t->done();
      }
    }
    toAdd.clear();
    for (Transfer* t : toAbort) {
      curl().multi_remove_handle(multi, t->easy);
      t->done();
    }
    toAbort.clear();
  }

  void collectFinished(std::unique_lock<std::mutex>& lock) {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode result = msg->data.result;
      curl().multi_remove_handle(multi, msg->easy_handle);  // msg is invalid from here on
      lock.lock();
      t->result = result;
      if (t->abortRequested) std::erase(toAbort, t);
      t->done();
      lock.unlock();
    }
  }

  void run() {
    // All socket I/O of the client happens on this thread. A TLS write to a peer that has gone
    // would raise SIGPIPE and end the process; blocked here, it only makes the write fail.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock lock(mu);
    for (;;) {
      takeRequests();
      if (stopping) break;
      lock.unlock();
      int running = 0;
      curl().multi_perform(multi, &running);
      collectFinished(lock);
      // Returns early on socket activity, on libcurl's own timers and on curl_multi_wakeup.
      curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      lock.lock();
    }
  }

  // Hands the transfer to the exchange thread; its onDone is called once it has finished.
  void begin(Transfer& t) {
    std::lock_guard lock(mu);
    toAdd.push_back(&t);
    wake();
  }

  // Takes back a transfer that has not finished: its onDone is called once the exchange thread
  // has let go of it. False when it had finished already.
  bool abandon(Transfer& t) {
    std::lock_guard lock(mu);
    if (t.phase == Transfer::Phase::Done || t.abortRequested) return false;
    if (t.phase == Transfer::Phase::Queued) {
      std::erase(toAdd, &t);
      t.done();
    } else {
      t.abortRequested = true;
      toAbort.push_back(&t);
      wake();
    }
    return true;
  }

  // Runs the transfer until it finishes or the scope ends (cancelled, or its deadline). True
  // when it finished; false when it was abandoned.
  base::Task<bool> exchange(const base::Scope& scope, std::shared_ptr<Transfer> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, &scope, t](auto handler) {
          using Wait = ExchangeWait<decltype(handler)>;
          auto wait = std::make_shared<Wait>(std::move(handler), *this, t);
          wait->start(scope);
        },
        asio::use_awaitable);
  }

  // The waiting side of one exchange, on the caller's executor: the end of the transfer, the
  // scope's deadline and its cancellation race; the first to come decides.
  template <class Handler>
  struct ExchangeWait : std::enable_shared_from_this<ExchangeWait<Handler>> {
    ExchangeWait(Handler h, Impl& i, std::shared_ptr<Transfer> tr)
        : handler(std::move(h)), impl(i), t(std::move(tr)), timer(asio::get_associated_executor(handler)) {}

    void start(const base::Scope& scope) {
      auto self = this->shared_from_this();
      const auto ex = timer.get_executor();
      // The exchange thread calls this once and drops it afterwards; the reference to this
      // wait travels with the post, so the last one is never let go on that thread.
      t->onDone = [self, ex]() mutable { asio::post(ex, [self = std::move(self)] { self->finish(); }); };
      if (const auto deadline = scope.deadline()) {
        timer.expires_at(*deadline);
        timer.async_wait([self](const boost::system::error_code& ec) {
          if (!ec) self->giveUp();
        });
      }
      cancelled = scope.onDone([self, ex] { asio::post(ex, [self] { self->giveUp(); }); });
      impl.begin(*t);
    }

    void giveUp() {
      if (!finished && impl.abandon(*t)) abandoned = true;
    }

    void finish() {
      finished = true;
      timer.cancel();
      cancelled = {};
      std::move(handler)(!abandoned);
    }

    Handler handler;
    Impl& impl;
    std::shared_ptr<Transfer> t;
    asio::steady_timer timer;
    base::Scope::Subscription cancelled;
    bool abandoned = false;
    bool finished = false;
  };
};

namespace {

void setOptions(Transfer& t, const Target& target, const OutRequest& req, std::chrono::milliseconds limit) {
  CURL* e = t.easy;
  curl().easy_setopt(e, CURLOPT_URL, target.wire.c_str());
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Traffic goes to the URL given and nowhere else, whatever proxy the environment names.
  curl().easy_setopt(e, CURLOPT_PROXY, "");
  curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool sendsBody = method != "GET" && method != "HEAD";
  if (method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Every method but GET and HEAD states its length, 0 included.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's headers go out as given. The length and framing come from the body, and
  // libcurl's own defaults (Accept, a form Content-Type, Expect: 100-continue) are removed.
  // libcurl reads "Name:" with nothing but blanks after the colon as "remove this header", so
  // a value that is empty once its outer blanks are gone (as HTTP reads it anyway) is written
  // in libcurl's form for an empty header, "Name;": the header still goes out.
  for (const Header& h : req.headers) {
    if (base::text::equalFold(h.name, "Content-Length") || base::text::equalFold(h.name, "Transfer-Encoding"))
      continue;
    const std::string lineText = trimBlanks(h.value).empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headerList = curl().slist_append(t.headerList, lineText.c_str());
  }
  if (!hasHeader(req.headers, "Accept")) t.headerList = curl().slist_append(t.headerList, "Accept:");
  if (!hasHeader(req.headers, "Expect")) t.headerList = curl().slist_append(t.headerList, "Expect:");
  if (sendsBody || !req.body.empty()) {
    if (!hasHeader(req.headers, "Content-Type"))
      t.headerList = curl().slist_append(t.headerList, "Content-Type:");
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
}

}  // namespace

namespace {

struct Prepared {
  std::shared_ptr<Transfer> transfer;
  std::string context;  // "Get \"http://...\"", the prefix of every error of the exchange
};

// Checks the request (in Go's order, with its texts) and makes its transfer. `loadError` is set
// when libcurl could not be loaded.
base::Result<Prepared> prepare(const base::Scope& scope, const OutRequest& request,
                               const std::string* loadError, std::size_t maxBodyBytes,
                               std::chrono::milliseconds totalLimit) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!validToken(method)) return base::fail("net/http: invalid method " + base::text::goQuote(method));
  Target target;
  if (auto cause = parseUrl(request.url, target)) {
    return base::fail("parse " + base::text::goQuote(request.url) + ": " + *cause);
  }
  const std::string context = operationName(method) + " " + base::text::goQuote(target.shown);
  const auto failWith = [&](base::Error cause) {
    return base::fail(base::Error::wrap(context, std::move(cause)));
  };

  const bool isHttp = target.scheme == "http" || target.scheme == "https";
  if (isHttp) {
    for (const Header& h : request.headers) {
      if (!validToken(h.name))
        return failWith(base::Error("net/http: invalid header field name " + base::text::goQuote(h.name)));
      if (!validHeaderValue(h.value)) {
        // The value itself may be a secret, so only the name is shown.
        return failWith(base::Error("net/http: invalid header field value for " +
                                    base::text::goQuote(canonicalName(h.name))));
      }
    }
  }
  if (!isHttp)
    return failWith(base::Error("unsupported protocol scheme " + base::text::goQuote(target.scheme)));
  if (target.host.empty()) return failWith(base::Error("http: no Host in request URL"));
  if (auto reason = scope.reason()) return failWith(*reason);

  if (loadError != nullptr) return failWith(base::Error(*loadError));
  auto t = std::make_shared<Transfer>();
  t->easy = curl().easy_init();
  if (t->easy == nullptr) return failWith(base::Error("cannot create a transfer"));
  t->maxBody = request.maxBodyBytes > 0 ? std::min(request.maxBodyBytes, maxBodyBytes) : maxBodyBytes;
  setOptions(*t, target, request, totalLimit);
  t->target = std::move(target);
  return Prepared{std::move(t), context};
}

}  // namespace

// The exchange machinery (libcurl, its multi handle and the worker thread) is set up by the
// first exchange, so that a client built at start costs nothing until it is used.
Client::Client(std::chrono::milliseconds totalLimit, std::size_t maxBodyBytes)
    : totalLimit_(totalLimit), maxBodyBytes_(maxBodyBytes) {}

Client::Impl* Client::impl(std::string& error) const {
  std::call_once(implOnce_, [this] {
    if (detail::loadCurl(&loadError_) != nullptr) impl_ = std::make_unique<Impl>();
  });
  if (!impl_) error = loadError_;
  return impl_.get();
}

Client::~Client() = default;

namespace {

struct ExchangeWatch {
  ExchangeObserver observer;
  void* context;
};
std::atomic<const ExchangeWatch*> exchangeWatch{nullptr};

}  // namespace

base::Status checkOutboundLibrary() {
  std::string error;
  if (!detail::curlPresent(&error)) return base::fail(error);
  return {};
}

void observeExchanges(ExchangeObserver observer, void* context) {
  static ExchangeWatch slot{nullptr, nullptr};
  slot = ExchangeWatch{observer, context};
  exchangeWatch.store(observer ? &slot : nullptr, std::memory_order_release);
}

base::Task<base::Result<OutResponse>> Client::send(const base::Scope& scope,
                                                   const OutRequest& request) const {
  std::string loadError;
  Impl* const exchanger = impl(loadError);
  auto checked = prepare(scope, request, exchanger ? nullptr : &loadError, maxBodyBytes_, totalLimit_);
  if (!checked) co_return base::unexpected(checked.error());
  const std::shared_ptr<Transfer> t = std::move(checked->transfer);
  const std::string& context = checked->context;
  const auto started = std::chrono::steady_clock::now();
  const bool finished = co_await exchanger->exchange(scope, t);
  if (const ExchangeWatch* watch = exchangeWatch.load(std::memory_order_acquire)) {
    watch->observer(watch->context, request.url, t->headersDone ? static_cast<int>(t->response.status) : 0,
                    std::chrono::steady_clock::now() - started);
  }
  const auto failWith = [&](base::Error cause) {
    return base::fail(base::Error::wrap(context, std::move(cause)));
  };
  if (!t->headersDone) {
    if (!finished) co_return failWith(scope.reason().value_or(base::Error("context canceled")));
    if (t->result != CURLE_OK) co_return failWith(base::Error(failureCause(*t, t->target)));
    // The peer closed inside the header block: there is no answer to use, not even an empty one.
    co_return failWith(base::Error("unexpected EOF"));
  }
  // Whatever arrived after the header block is the body; an exchange that ended early keeps it.
  OutResponse response = std::move(t->response);
  response.truncated = !finished || t->result != CURLE_OK;
  co_return response;
}

}  // namespace net::http
