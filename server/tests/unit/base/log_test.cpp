/*
 * Exercises base::log through a test sink that captures each finished line. Every line starts with
 * a 20-character local-time prefix and ends in exactly one line feed, has control bytes escaped,
 * and is cut with a marker when long. The sink is installed with setSinkForTesting and removed
 * with nullptr before the assertions run. The concurrency test instead points standard error at a
 * pipe, and the death test checks that fatal writes its line and exits with status one.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds the prefix the logger stamps at time t: "YYYY/MM/DD HH:MM:SS" is 19 characters plus a
// trailing space, 20 in all, which is why the tests compare from offset 20.
std::string prefixAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

struct Captured {
  std::vector<std::string> lines;
  // Matches the sink signature: the finished line plus the opaque pointer given to
  // setSinkForTesting, here the Captured itself; the line is copied into a std::string so the
  // capture owns it.
  static void sink(std::string_view line, void* self) {
    static_cast<Captured*>(self)->lines.emplace_back(line);
  }
};

TEST(LogTest, LinesCarryLocalTimePrefixAndOneLineFeed) {
  Captured captured;
  base::log::setSinkForTesting(&Captured::sink, &captured);
  const std::time_t before = std::time(nullptr);
  base::log::line("Gallery store initialized with 3 items");
  // A message that already ends in a line feed gets no second one.
  base::log::line("already ended\n");
  base::log::print("Warning: failed to fetch model {}: {}", 7, "boom");
  // An empty message still yields a line: the prefix and a lone line feed.
  base::log::line("");
  const std::time_t after = std::time(nullptr);
  base::log::setSinkForTesting(nullptr, nullptr);

  ASSERT_EQ(captured.lines.size(), 4u);
  const std::vector<std::string> messages = {"Gallery store initialized with 3 items\n", "already ended\n",
                                             "Warning: failed to fetch model 7: boom\n", "\n"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& line = captured.lines[i];
    ASSERT_GE(line.size(), 20u);
    const std::string prefix = line.substr(0, 20);
    // The line was stamped between the two clock reads, so either second is accepted in case the
    // clock ticked over in between.
    EXPECT_TRUE(prefix == prefixAt(before) || prefix == prefixAt(after)) << line;
    EXPECT_EQ(line.substr(20), messages[i]);
  }
}

// Outside text inside a message cannot start a line of its own or reach a terminal as a control
// sequence; printable text, non-ASCII letters and backslashes stay as they are.
TEST(LogTest, ControlCharactersAreEscapedAndPrintableTextKept) {
  struct Case {
    std::string message, written;
  };
  const std::vector<Case> cases = {
      {"Gallery: deleted job 42 (model=flux, wallet=0xAb)",
       "Gallery: deleted job 42 (model=flux, wallet=0xAb)"},
      {"wallet=x\n2026/01/01 00:00:00 Gallery: deleted job X",
       "wallet=x\\n2026/01/01 00:00:00 Gallery: deleted job X"},
      {"a\rb\tc\x1b[31mred\x7f", "a\\rb\\tc\\x1b[31mred\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"C1 \xc2\x9b and \xe2\x80\xa8 sep", "C1 \\u009b and \\u2028 sep"},
      {"bad \xff byte, caf\xc3\xa9 \xf0\x9f\x8e\xac \\n kept",
       "bad \\xff byte, caf\xc3\xa9 \xf0\x9f\x8e\xac \\n kept"},
      {"ends with its own line feed\n", "ends with its own line feed"},
  };
  Captured captured;
  base::log::setSinkForTesting(&Captured::sink, &captured);
  for (const Case& c : cases) base::log::line(c.message);
  base::log::setSinkForTesting(nullptr, nullptr);
  ASSERT_EQ(captured.lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(captured.lines[i].substr(20), cases[i].written + "\n") << i;
  }
}

TEST(LogTest, LongLinesAreCutWithAMarker) {
  Captured captured;
  base::log::setSinkForTesting(&Captured::sink, &captured);
  base::log::line(std::string(20'000'000, 'x'));
  base::log::line(std::string(5'000'000, '\r'));
  const std::string longest(7'900, 'y');
  base::log::line(longest);
  base::log::setSinkForTesting(nullptr, nullptr);
  ASSERT_EQ(captured.lines.size(), 3u);
  // Only the first 7,900 bytes are kept, and the marker records the original length of 20,000,000.
  EXPECT_EQ(captured.lines[0].substr(20), std::string(7'900, 'x') + " [line cut: 20000000 bytes in all]\n");
  // Escaping happens before the cut. Each carriage return becomes two bytes, so the 7,900 kept
  // bytes hold 3,950 escapes, while the marker still counts the 5,000,000 input bytes.
  EXPECT_EQ(captured.lines[1].substr(20), [] {
    std::string s;
    for (int i = 0; i < 3'950; ++i) s += "\\r";
    return s + " [line cut: 5000000 bytes in all]\n";
  }());
  // A message of exactly 7,900 bytes fits the kept length and passes uncut, with no marker.
  EXPECT_EQ(captured.lines[2].substr(20), longest + "\n");
  // Prefix, body, marker and line feed together stay under 8192 bytes.
  for (const std::string& line : captured.lines) EXPECT_LT(line.size(), 8192u);
}

// A message in two parts is the line of the two joined, its cut and marker included, wherever
// the cut falls (in the head, at its end, in the rest) and whatever the parts hold.
TEST(LogTest, TwoPartsWriteTheLineOfTheJoinedMessage) {
  const std::string big(3'000'000, 'p');
  const struct {
    std::string head, rest;
  } cases[] = {
      {"payload: ", big},
      {"", "plain"},
      {"head only", ""},
      {std::string(7'900, 'h'), "rest"},
      {std::string(8'000, 'h'), big},
      {"ctl\n\x01 ", "\r\n\xc2\x85 end\n"},
      {std::string(7'899, 'h'), "\x01 escaped across the cut"},
  };
  // Each case is written twice, split and joined, into separate captures compared line by line.
  // The cases put the cut at the head's end (7,900), inside the head (8,000), and where an escaped
  // \x01 would cross it (7,899).
  Captured parts, joined;
  for (const auto& c : cases) {
    base::log::setSinkForTesting(&Captured::sink, &parts);
    base::log::line(c.head, c.rest);
    base::log::setSinkForTesting(&Captured::sink, &joined);
    base::log::line(c.head + c.rest);
  }
  base::log::setSinkForTesting(nullptr, nullptr);
  ASSERT_EQ(parts.lines.size(), std::size(cases));
  ASSERT_EQ(joined.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(parts.lines[i].substr(20), joined.lines[i].substr(20)) << i;
}

// Lines longer than a pipe's atomic write size would interleave if two writers raced; each
// line must still arrive whole and in one piece.
TEST(LogTest, ConcurrentLinesToStandardErrorNeverInterleave) {
  // Standard error is pointed at a pipe drained by a reader thread; savedErr restores it
  // afterwards.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  std::string received;
  // The reader runs before the writers start, because 4 × 40 lines of about 7,000 bytes would fill
  // the pipe's buffer and block them.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  ::dup2(fds[1], STDERR_FILENO);

  constexpr int kThreads = 4, kLines = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string body(7000, static_cast<char>('a' + t));  // longer than PIPE_BUF, not cut
      for (int i = 0; i < kLines; ++i) base::log::line("T" + std::to_string(t) + ":" + body);
    });
  }
  for (auto& w : writers) w.join();

  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(fds[1]);
  // The reader sees end-of-file only after every write end is closed, both fds[1] and the copy
  // dup2 placed on standard error, so the join must follow both.
  reader.join();
  ::close(fds[0]);

  // The regex only sees the short head of each line: std::regex recurses per character.
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T([0-9]):)");
  int count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = received.substr(start, end - start);
    std::smatch m;
    // 23 bytes cover the 20-byte prefix plus "T", the thread digit and the colon.
    const std::string first = line.substr(0, 23);
    ASSERT_TRUE(std::regex_match(first, m, head)) << line.substr(0, 60);
    // The digit picks the thread's letter, so a body holding another thread's letters shows
    // interleaving.
    const char letter = static_cast<char>('a' + (m[1].str()[0] - '0'));
    EXPECT_EQ(line.substr(23), std::string(7000, letter));
    ++count;
  }
  // start reaches the buffer's size only if the last byte received was a line feed, so no partial
  // line trails.
  EXPECT_EQ(start, received.size());
  // 4 threads × 40 lines = 160 lines.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests may have left threads behind
  // The pattern is anchored at both ends, so fatal must write exactly one prefixed line before
  // exiting.
  EXPECT_EXIT(base::log::fatal("server stopped: listen tcp :4000: bind: address already in use"),
              ::testing::ExitedWithCode(1),
              "^[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+ server stopped: listen tcp :4000: bind: address "
              "already in use\n$");
}

}  // namespace
