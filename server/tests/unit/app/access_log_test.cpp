#include "app/access_log.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(AccessLog, LineEscapesWhatTheClientSent) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* expected;
  } cases[] = {
      {"GET", "/health", "", "access 127.0.0.1:5000 \"GET /health\" 200 16 1.250ms"},
      {"GET", "/api/gallery", "type=image&limit=5",
       "access 127.0.0.1:5000 \"GET /api/gallery?type=image&limit=5\" 200 16 1.250ms"},
      // Quotes and backslashes could end the quoted part; control bytes could start a new line.
      {"GET", "/a\"b\\c", "x=\r\n2025/01/01 forged",
       "access 127.0.0.1:5000 \"GET /a\\\"b\\\\c?x=\\x0d\\x0a2025/01/01 forged\" 200 16 1.250ms"},
      {"G\x1b[31mET", "/\xc3\xa9\x7f", "",
       "access 127.0.0.1:5000 \"G\\x1b[31mET /\\xc3\\xa9\\x7f\" 200 16 1.250ms"},
      // Refused before the request line was whole.
      {"", "", "", "access 127.0.0.1:5000 \"-\" 200 16 1.250ms"},
  };
  for (const Case& tc : cases) {
    net::http::Request r;
    r.method = tc.method;
    r.rawPath = tc.path;
    r.rawQuery = tc.query;
    r.headers = {{"apikey", "never-in-the-line"}};
    const net::http::Answered a{"127.0.0.1:5000", r, 200, 16, 1250us};
    EXPECT_EQ(app::accessLogLine(a), tc.expected) << tc.path;
  }
}

}  // namespace
