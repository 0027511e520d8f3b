/*
 * Drives a RequestParser over a view of bytes. feedRequest calls put() in a loop, trims what was
 * taken from the caller's view and maps Beast's outcome to a Parse value and a status.
 * parseRequest runs it once over a whole buffer and copies the head's connection facts.
 */
#include "net/http/parser.h"

#include <boost/asio/buffer.hpp>

#include <exception>

namespace net::http::detail {

namespace bhttp = boost::beast::http;

Parse feedRequest(RequestParser& parser, std::string_view& in, int& failStatus) {
  std::size_t taken = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
      n = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    } catch (const std::exception&) {  // out of memory while storing the request
      return Parse::broken;
    }
    in.remove_prefix(n);
    // Counts every byte taken in this call, so bareLineFeedUnread can shift its already-scanned
    // offset past them.
    taken += n;
    // The parser stops for more input: what it left unread is checked before waiting on it.
    const bool waits = ec == bhttp::error::need_more || (!ec && !parser.is_done() && (in.empty() || n == 0));
    if (waits && parser.bareLineFeedUnread(taken, in)) {
      failStatus = parser.failStatus();
      return Parse::failed;
    }
    if (ec == bhttp::error::need_more) return Parse::needMore;
    if (ec) {
      failStatus = parser.failStatus();
      if (failStatus == 0) {
        // Fallback when the parser's own checks set no status: header_limit gives 431, body_limit
        // gives 413, any other error gives 400.
        failStatus = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
      }
      return Parse::failed;
    }
    if (parser.is_done()) return Parse::done;
    // When the parser took nothing and reported no error, another put() would loop forever.
    if (in.empty() || n == 0) return Parse::needMore;
  }
}

ParsedRequest parseRequest(std::string_view bytes, Request& out, const Limits& limits) {
  RequestParser parser(out, limits);
  ParsedRequest result;
  std::string_view in = bytes;
  // An empty buffer never reaches the parser, so the result is needMore with nothing consumed.
  result.result = in.empty() ? Parse::needMore : feedRequest(parser, in, result.failStatus);
  result.consumed = bytes.size() - in.size();
  // Before the head is read these stay at ParsedRequest's false defaults.
  if (parser.is_header_done()) {
    result.wantsClose = parser.wantsClose();
    result.keepAlive10 = parser.keepAlive10();
    result.expectsContinue = parser.expectsContinue();
  }
  return result;
}

}  // namespace net::http::detail
