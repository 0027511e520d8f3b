#pragma once
// The request parser of the HTTP server: Beast's strict HTTP/1.1 parser writing straight into a
// Request, plus the checks of the head that Beast leaves to the server. Connections feed it as
// bytes arrive; parseRequest reads one request from a buffer the same way (for tests and the
// fuzz targets). Private to base.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "net/http/server.h"
#include "net/http/wire.h"

namespace net::http::detail {

struct Limits {
  std::size_t maxHeaderBytes;
  std::uint64_t maxBodyBytes;
  const Handler* handler = nullptr;  // when set, narrows maxBodyBytes per request (bodyLimit)
};

// Beast's strict HTTP/1.1 parser, writing straight into our Request, plus the checks of the
// head that Beast leaves to the server: Host, Transfer-Encoding, Expect, the request-target,
// and the size of the whole head.
class RequestParser final : public boost::beast::http::basic_parser<true> {
  using BeastView = boost::beast::string_view;
  using error_code = boost::system::error_code;

 public:
  RequestParser(Request& req, const Limits& limits)
      : req_(req),
        maxHeaderBytes_(limits.maxHeaderBytes),
        maxBodyBytes_(limits.maxBodyBytes),
        handler_(limits.handler) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes_, UINT32_MAX)));
    body_limit(limits.maxBodyBytes);
    eager(true);
  }

  // The status to answer a failed parse with, 0 when Beast's error code decides.
  int failStatus() const { return failStatus_; }
  // Whether the head is read and announced a chunked body: a 400 from here on is about the
  // body's framing (a chunk-size line, the line end after chunk data, the last chunk or its
  // trailer), not about the head.
  bool inChunkedBody() const { return inChunkedBody_; }
  bool expectsContinue() const { return expectContinue_; }
  // Whether the request asks to close the connection after the response.
  bool wantsClose() const { return http11() ? anyClose_ : !keepAlive10_; }
  bool keepAlive10() const { return !http11() && keepAlive10_; }

 private:
  bool http11() const { return req_.versionMajor == 1 && req_.versionMinor >= 1; }

  void failWith(int status, error_code& ec) {
    failStatus_ = status;
    ec = boost::beast::http::error::bad_value;
  }

  void countHeadBytes(std::size_t n, error_code& ec) {
    headBytes_ += n;
    if (headBytes_ > maxHeaderBytes_) {
      failStatus_ = 431;
      ec = boost::beast::http::error::header_limit;
    }
  }

  void on_request_impl(boost::beast::http::verb, BeastView methodText, BeastView targetText, int version,
                       error_code& ec) override {
    const std::string_view method = methodText, target = targetText;
    req_.method.assign(method);
    req_.target.assign(target);
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
    const auto parts = wire::splitTarget(method, target);
    if (!parts) return failWith(400, ec);
    req_.rawPath.assign(parts->path.empty() ? std::string_view("/") : parts->path);
    req_.rawQuery.assign(parts->query);
    countHeadBytes(method.size() + target.size() + 12, ec);
  }

  void on_response_impl(int, BeastView, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field name, BeastView nameView, BeastView valueView,
                     error_code& ec) override {
    const std::string_view nameText = nameView, value = valueView;
    countHeadBytes(nameText.size() + value.size() + 4, ec);
    if (ec) return;
    // The lines of the previous request are overwritten in place: a client that sends the same
    // headers each time costs no allocation.
    if (fields_ < req_.headers.size()) {
      req_.headers[fields_].name.assign(nameText);
      req_.headers[fields_].value.assign(value);
    } else {
      req_.headers.push_back(Field{std::string(nameText), std::string(value)});
    }
    ++fields_;
    switch (name) {
      case boost::beast::http::field::host:
        ++hosts_;
        validHost_ = validHost_ && wire::validHost(value);
        break;
      case boost::beast::http::field::connection:
        if (!sawConnection_) keepAlive10_ = wire::hasToken(value, "keep-alive");
        sawConnection_ = true;
        anyClose_ = anyClose_ || wire::hasToken(value, "close");
        break;
      case boost::beast::http::field::transfer_encoding:
        ++transferEncodings_;
        chunkedOnly_ = wire::iequals(value, "chunked");
        break;
      case boost::beast::http::field::expect:
        if (!sawExpect_) {
          expect100_ = wire::hasToken(value, "100-continue");
          otherExpectation_ = !expect100_ && !value.empty();
        }
        sawExpect_ = true;
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code& ec) override {
    req_.headers.resize(fields_);
    if (http11() && hosts_ == 0 && req_.method != "CONNECT") return failWith(400, ec);
    if (hosts_ > 1 || !validHost_) return failWith(400, ec);
    // Only a single "chunked" coding is understood; anything else could frame the body
    // differently from what a proxy in front of us saw.
    if (http11() && transferEncodings_ > 0 && (transferEncodings_ > 1 || !chunkedOnly_)) {
      return failWith(501, ec);
    }
    if (otherExpectation_) return failWith(417, ec);
    expectContinue_ = expect100_ && http11();
    // The route's own body limit: a declared length above it is refused before any of the body
    // is read; a chunked body is held to it as it grows (on_chunk_header_impl counts it down).
    // Beast's own count is switched off: it would refuse an oversized chunk before reading the
    // rest of its size line, so a malformed line would get 413 or 400 depending on whether its
    // end had arrived yet.
    chunkBudget_ = handler_ != nullptr ? std::min(maxBodyBytes_, handler_->bodyLimit(req_)) : maxBodyBytes_;
    if (const auto length = content_length(); length && *length > chunkBudget_) return failWith(413, ec);
    body_limit(boost::none);
    inChunkedBody_ = chunked();
  }

  // A declared length is reserved whole: pages are touched only as bytes arrive, and growing
  // a large body step by step would copy it over and over.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (!length) return;
    try {
      req_.body.reserve(static_cast<std::size_t>(*length));
    } catch (const std::bad_alloc&) {
      // Grown as the bytes come instead.
    }
  }

  std::size_t on_body_impl(BeastView body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, BeastView extensions, error_code& ec) override {
    // Beast lets a quoted extension value hold any byte; a line feed there ends the line early
    // for any reader that splits lines on it, and waiting for more bytes would refuse it.
    if (std::string_view(extensions).find_first_of("\r\n") != std::string_view::npos)
      return failWith(400, ec);
    if (size > chunkBudget_) return failWith(413, ec);
    chunkBudget_ -= size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

 public:
  // Called by feedRequest whenever the parser stops for more input; `taken` is what it took
  // from the front of the input since the last such call, `unread` what is left. Inside a chunked
  // body, Beast leaves unread only framing it has not seen end: a chunk-size line, the line end
  // after chunk data, or the last chunk and its trailer (chunk data is always taken as it comes).
  // Every line there ends in CRLF, so a line feed without its carriage return can never become
  // valid: it is refused now rather than waited on until the body time limit. Bytes checked on
  // an earlier call are not scanned again, so a slowly growing line costs linear time.
  bool bareLineFeedUnread(std::size_t taken, std::string_view unread) {
    if (!inChunkedBody_ || is_done()) return false;
    scanned_ = taken >= scanned_ ? 0 : scanned_ - taken;
    for (std::size_t at = unread.find('\n', scanned_); at != std::string_view::npos;
         at = unread.find('\n', at + 1)) {
      if (at == 0 || unread[at - 1] != '\r') {
        failStatus_ = 400;
        return true;
      }
    }
    scanned_ = unread.size();
    return false;
  }

 private:
  Request& req_;
  std::size_t maxHeaderBytes_;
  std::uint64_t maxBodyBytes_;
  const Handler* handler_;
  std::size_t headBytes_ = 0;
  std::size_t fields_ = 0;
  int failStatus_ = 0;
  bool inChunkedBody_ = false;     // the head is read and the body is chunked
  std::uint64_t chunkBudget_ = 0;  // what chunks may still add to the body
  std::size_t scanned_ = 0;        // unread bytes already checked by bareLineFeedUnread
  int hosts_ = 0;
  bool validHost_ = true;
  bool sawConnection_ = false, keepAlive10_ = false, anyClose_ = false;
  int transferEncodings_ = 0;
  bool chunkedOnly_ = false;
  bool sawExpect_ = false, expect100_ = false, otherExpectation_ = false;
  bool expectContinue_ = false;
};

enum class Parse { needMore, done, failed, broken };

// Feeds `in` to the parser and removes what it took from the front of `in`. What is left must
// come back at the front of `in` on the next call, followed by the bytes that arrived since
// (unread chunked framing is checked once, as it grows). `failed` sets
// `failStatus` to the status to answer with (400, 413, 417, 431 or 501); `broken` means that
// storing the request ran out of memory.
Parse feedRequest(RequestParser& parser, std::string_view& in, int& failStatus);

// The outcome of reading one request from the start of a buffer.
struct ParsedRequest {
  Parse result = Parse::needMore;  // needMore: the buffer ends before the request does
  int failStatus = 0;              // set when failed
  std::size_t consumed = 0;        // bytes of the buffer taken
  // Known once the head is read.
  bool wantsClose = false;
  bool keepAlive10 = false;
  bool expectsContinue = false;
};

// Reads one request from the start of `bytes` into `out` (which should be fresh), as a
// connection does when the bytes arrive at once.
ParsedRequest parseRequest(std::string_view bytes, Request& out, const Limits& limits);

}  // namespace net::http::detail
