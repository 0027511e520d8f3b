// Raw bytes into the HTTP server's request parser, then everything the service decides about a
// request before a handler of a component runs: the CORS layer, the matching form of the path,
// the route table and its choice of thread, and the head of the answer.
//
// The input is what a client sends on a fresh connection; requests pipelined behind the first
// are read and routed too. Besides crashes and undefined behaviour, the target checks that:
//   - the outcome does not depend on how the bytes arrive (all at once, or in small pieces fed
//     the way a connection keeps unparsed bytes), so a request cannot be read two ways (only
//     how early a bad request is noticed may differ);
//   - the server's small limits give their statuses (431, 413) rather than anything else;
//   - a response head never holds a line break inside a line, whatever the request echoed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/cors.h"
#include "app/router.h"
#include "base/async.h"
#include "base/log.h"
#include "gallery/gallery.h"
#include "net/http/parser.h"
#include "net/http/wire.h"

namespace {

namespace http = net::http;
using http::detail::Parse;

const http::detail::Limits kServerLimits{http::ServerOptions{}.maxHeaderBytes,
                                         http::ServerOptions{}.maxBodyBytes};
constexpr http::detail::Limits kSmallLimits{256, 64};
constexpr std::size_t kPiece = 7;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http_request_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// What a parse produced, for comparing two ways of reading the same bytes.
std::string summary(const http::detail::ParsedRequest& p, const http::Request& r) {
  std::string s = std::to_string(static_cast<int>(p.result)) + " " + std::to_string(p.failStatus);
  if (p.result != Parse::done) return s;
  s += " " + std::to_string(p.consumed) + " " + r.method + " " + r.target + " " + r.rawPath + " " +
       r.rawQuery + " " + std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor);
  s += p.wantsClose ? " close" : "";
  s += p.keepAlive10 ? " keep-alive" : "";
  s += p.expectsContinue ? " continue" : "";
  for (const auto& f : r.headers) s += "\n" + f.name + ": " + f.value;
  s += "\n\n" + r.body;
  return s;
}

// Feeds the bytes in small pieces the way a connection does: unparsed bytes stay pending and
// the next piece is appended behind them.
http::detail::ParsedRequest parseInPieces(std::string_view bytes, http::Request& out) {
  http::detail::RequestParser parser(out, kServerLimits);
  http::detail::ParsedRequest result;
  std::string pending;
  std::size_t offered = 0;
  while (offered < bytes.size()) {
    const std::size_t n = std::min(kPiece, bytes.size() - offered);
    pending.append(bytes.substr(offered, n));
    offered += n;
    std::string_view in = pending;
    result.result = http::detail::feedRequest(parser, in, result.failStatus);
    result.consumed += pending.size() - in.size();
    pending.erase(0, pending.size() - in.size());
    if (result.result != Parse::needMore) break;
  }
  if (parser.is_header_done()) {
    result.wantsClose = parser.wantsClose();
    result.keepAlive10 = parser.keepAlive10();
    result.expectsContinue = parser.expectsContinue();
  }
  return result;
}

void checkHead(const http::Response& w, const http::Request& r, const http::detail::ParsedRequest& p) {
  http::wire::HeadContext ctx;
  ctx.http11 = r.versionMajor == 1 && r.versionMinor >= 1;
  ctx.head = r.method == "HEAD";
  ctx.closeAfter = p.wantsClose;
  ctx.keepAlive10 = p.keepAlive10;
  std::string head;
  http::wire::writeHead(head, w, ctx);
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") fail("head does not end", head);
  const std::string_view lines(head.data(), head.size() - 2);
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find("\r\n", start);
    const std::string_view line = lines.substr(start, end - start);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) fail("broken head line", head);
    start = end + 2;
  }
}

struct Service {
  // The service's own route table, once allowing every origin and once a configured list (the
  // CORS layer alone also as with sign-in configured).
  app::App openApp, listedApp;
  std::unique_ptr<http::Handler> openRouter, listedRouter;
  app::Cors openCors{{"*"}};
  app::Cors listedCors{{"https://gallery.example", "https://*.preview.example", "HTTP://LOCALHOST:3000"},
                       true};

  Service() {
    // A gallery in memory only (no file): the route table asks the store how its reads run.
    openApp.galleryStore = gallery::FileGallery(gallery::NewStore("", 500));
    listedApp.galleryStore = gallery::FileGallery(gallery::NewStore("", 500));
    listedApp.cfg.AllowedOrigins = std::vector<std::string>{
        "https://gallery.example", "https://*.preview.example", "HTTP://LOCALHOST:3000"};
    openRouter = openApp.Router();
    listedRouter = listedApp.Router();
  }
};

Service& service() {
  static Service s;
  return s;
}

// The router's decision and the CORS layer on one parsed request.
void route(http::Request& r, const http::detail::ParsedRequest& p) {
  Service& s = service();
  (void)r.header("Origin");
  (void)r.query("limit");
  (void)r.query("offset");
  (void)r.query("type");
  for (auto* handler : {s.openRouter.get(), s.listedRouter.get()}) {
    const auto& router = dynamic_cast<const app::RequestRouter&>(*handler);
    const app::RequestRouter::Match m = router.match(r.method, r.rawPath);
    if (m.route != nullptr && m.route->method != r.method) fail("route taken for another method", r.method);
    // A parameter is one escaped segment decoded once: never longer than the path it came from.
    for (const char* name : {"id", "wallet"}) {
      if (m.params.get(name).size() > r.rawPath.size()) fail("parameter longer than the path", r.rawPath);
    }
    // Handlers other than the health check need the components, which this target has not
    // built; the CORS layer runs in front of every one of them.
    if (m.route == nullptr || m.route->handler == &app::App::handleHealth) {
      http::Response w;
      base::runSync(handler->serve(r, w));
      checkHead(w, r, p);
    }
  }
  for (const app::Cors* cors : {&s.openCors, &s.listedCors}) {
    http::Response w;
    (void)cors->apply(r, w);
    checkHead(w, r, p);
  }
  (void)app::Cors::parseHeaderList(r.header("Access-Control-Request-Headers"));
}

void dropLine(std::string_view, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::setSinkForTesting(dropLine, nullptr);
  service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  http::Request whole;
  const http::detail::ParsedRequest once = http::detail::parseRequest(bytes, whole, kServerLimits);
  if (once.consumed > bytes.size()) fail("consumed more than given");
  if (once.result == Parse::failed && once.failStatus == 0) fail("failure without a status");

  http::Request pieces;
  const http::detail::ParsedRequest split = parseInPieces(bytes, pieces);
  // Beast checks a request line as soon as it sees it whole, but once it has asked for more it
  // waits for the end of the header block: a bad request that has not ended yet may fail at
  // once or still be waited on. Every other pair of outcomes must agree.
  const bool waitedOn = (once.result == Parse::failed && split.result == Parse::needMore) ||
                        (once.result == Parse::needMore && split.result == Parse::failed);
  if (!waitedOn && summary(once, whole) != summary(split, pieces))
    fail("outcome depends on how the bytes arrive",
         summary(once, whole) + "\n----\n" + summary(split, pieces));

  http::Request small;
  const http::detail::ParsedRequest limited = http::detail::parseRequest(bytes, small, kSmallLimits);
  if (limited.result == Parse::failed && once.result != Parse::failed) {
    if (limited.failStatus != 431 && limited.failStatus != 413)
      fail("a limit gave another status", std::to_string(limited.failStatus));
  }

  if (once.result != Parse::done) return 0;
  route(whole, once);
  // Pipelined requests behind the first one, as the connection reads them next.
  std::string_view rest = bytes.substr(once.consumed);
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    http::Request next;
    const http::detail::ParsedRequest p = http::detail::parseRequest(rest, next, kServerLimits);
    if (p.result != Parse::done) break;
    if (p.consumed == 0) fail("a request made of no bytes");
    route(next, p);
    rest.remove_prefix(p.consumed);
  }
  return 0;
}
