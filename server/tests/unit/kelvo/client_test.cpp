/*
 * Runs the upstream job client against a local fake HTTP server. Each test builds a Fixed fake or
 * its own FakeServer and calls one client method through base::runSync, or through coroutines on
 * an io_context. It then checks the result or error text and the requests the fake recorded.
 * Captured swaps the global log sink for its lifetime so log lines can be compared exactly. The
 * cases fix which statuses each call accepts, how strictly replies are decoded, how URLs and
 * headers are built, how the key is masked, and how overlapping status polls share one request.
 */
#include "kelvo/client.h"
#include "base/async.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "support/fake_http_server.h"

namespace {

using base::Scope;
using testing_http::Conn;
using testing_http::FakeServer;
using testing_http::Request;
using namespace std::chrono_literals;

const std::string kAgent = "KELVO-Art-Gallery:v2";
// Long enough to be masked when echoed back; several tests check it never shows up in a log line
// or an error.
const std::string kSecret = "sk-very-secret-key";

// Log lines without their date prefix and line feed.
struct Captured {
  std::vector<std::string> lines;
  // Installs a static sink with this object as its context. The destructor resets the global sink
  // to null, so only one Captured should be alive at a time.
  Captured() { base::log::setSinkForTesting(&Captured::sink, this); }
  ~Captured() { base::log::setSinkForTesting(nullptr, nullptr); }
  static void sink(std::string_view line, void* self) {
    // Drops the 20-byte date prefix. Every logged line must be at least that long, since substr
    // throws when the start lies past the end.
    std::string_view msg = line.substr(20);
    // Only one trailing line feed is removed; line feeds inside the message are kept.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    static_cast<Captured*>(self)->lines.emplace_back(msg);
  }
};

// A fake answering every request with one fixed status and body.
struct Fixed {
  int status;
  std::string body;
  // The handler reads status and body through this. They are declared before server so they are
  // set before it can answer.
  FakeServer server{[this](Conn& c, const Request&) { c.reply(status, body); }};
  Fixed(int s, std::string b) : status(s), body(std::move(b)) {}
  // Builds a fresh client on each call. The default base path is the /api/v2 prefix that every
  // target check below expects.
  std::shared_ptr<const kelvo::Client> client(const std::string& path = "/api/v2") const {
    return kelvo::NewClient(server.url(path), kAgent);
  }
};

kelvo::CreateJobPayload samplePayload() {
  kelvo::CreateJobPayload p;
  // This prompt holds angle brackets that the payload must escape. It is 19 bytes long, which is
  // the prompt_len in the first logged line.
  p.Prompt = "a red fox <in> snow";
  p.Models = std::vector<std::string>{"SDXL 1.0"};
  p.TrustedWorkers = true;
  p.R2 = true;
  // std::map sorts these keys, so the payload shows cfg_scale, sampler_name, steps. Real(7) is
  // written as 7 since integral reals carry no fraction.
  p.Params = std::map<std::string, kelvo::ParamValue>{{"steps", kelvo::ParamValue::Int(30)},
                                                      {"cfg_scale", kelvo::ParamValue::Real(7)},
                                                      {"sampler_name", kelvo::ParamValue::Text("k_euler")}};
  p.MediaType = "image";
  return p;
}

// Any 2xx status is accepted and anything else fails with the body quoted. Only the first JSON
// value is read, so trailing words pass. null decodes to no entries, and an empty 204 body fails
// with EOF.
TEST(KelvoClient, StatisticsStatusRulesAndDecoding) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: success
    std::size_t wantCount;
  } cases[] = {
      {200, R"([{"name":"a","count":2},{"name":"b","count":"1"}])", "", 2},
      {299, R"([{"name":"a"}])", "", 1},
      {200, "null", "", 0},
      {200, R"([{"name":"a"}] trailing words are never read)", "", 1},
      {204, "", "EOF", 0},
      {300, "moved", "models request failed: moved", 0},
      {503, "upstream busy", "models request failed: upstream busy", 0},
      {200, R"([{"name":5}])", "json: cannot unmarshal number into field ModelStatus.name of type string", 0},
      {200, "{oops", "invalid character 'o' looking for beginning of object key string", 0},
  };
  for (const Case& tc : cases) {
    Fixed fake(tc.status, tc.body);
    // Scope::root() carries no deadline, so each call waits for the fake's reply.
    auto got = base::runSync(fake.client()->FetchModelStats(Scope::root()));
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got) << tc.status << " " << tc.body << ": " << got.error().text();
      EXPECT_EQ(got->size(), tc.wantCount) << tc.body;
    } else {
      ASSERT_FALSE(got) << tc.status << " " << tc.body;
      EXPECT_EQ(got.error().text(), tc.wantError) << tc.status << " " << tc.body;
    }
    // Each call makes exactly one GET to the base URL plus /status/models. It carries the agent
    // given to NewClient and sends no apikey header.
    auto seen = fake.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v2/status/models");
    ASSERT_NE(seen[0].header("Client-Agent"), nullptr);
    EXPECT_EQ(*seen[0].header("Client-Agent"), kAgent);
    EXPECT_EQ(seen[0].header("apikey"), nullptr);
  }
}

TEST(KelvoClient, UrlsAreConcatenatedAsConfigured) {
  Fixed fake(200, "[]");
  // A trailing slash in the base URL is kept, giving a doubled slash.
  ASSERT_TRUE(base::runSync(fake.client("/api/v2/")->FetchModelStats(Scope::root())));
  // The path is appended to the configured base URL as plain text; slashes are not joined or
  // collapsed.
  EXPECT_EQ(fake.server.requests().back().target, "/api/v2//status/models");
}

TEST(KelvoClient, TransportErrorsComeBackUnchanged) {
  int port;
  {
    // The probe is destroyed at the end of this block, freeing its port so the connect below is
    // refused. Nothing else may take the port in between.
    FakeServer probe([](Conn&, const Request&) {});
    port = probe.port();
  }
  auto client = kelvo::NewClient("http://127.0.0.1:" + std::to_string(port) + "/api/v2", kAgent);
  auto got = base::runSync(client->FetchModelStats(Scope::root()));
  ASSERT_FALSE(got);
  // The error puts the method, the full URL and the dial failure in one string, passed on
  // unchanged.
  EXPECT_EQ(got.error().text(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                    "/api/v2/status/models\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                    ": connect: connection refused");

  // An ended scope abandons the exchange with the scope's reason.
  FakeServer slow([](Conn& c, const Request&) {
    // The stall is far longer than the 100ms scope, so the deadline ends the call first.
    c.stall(2s);
    c.reply(200, "[]");
  });
  auto slowClient = kelvo::NewClient(slow.url("/api/v2"), kAgent);
  const auto started = std::chrono::steady_clock::now();
  auto timedOut = base::runSync(slowClient->JobStatus(Scope::root().withTimeout(100ms), "job-1"));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().contains("context deadline exceeded")) << timedOut.error().text();
  // The call returns well under a second, so the client does not wait for the stalled reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// One status poll as a request's handler makes it: its own scope and job id.
base::Task<base::Result<kelvo::JobStatusResponse>> poll(std::shared_ptr<const kelvo::Client> client,
                                                        Scope scope, std::string job) {
  // Awaiting inside a coroutine makes each poll its own task on the io_context, so several can be
  // waiting at once.
  auto answer = co_await client->JobStatus(scope, job);
  co_return answer;
}

TEST(KelvoClient, OverlappingPollsOfAJobShareOneExchange) {
  // The upstream holds every answer until the test lets them go.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Every reply blocks until open is set. The reply echoes the last path segment as the id, so
  // each caller can check it got its own job's answer.
  FakeServer fake([&](Conn& c, const Request& r) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    c.reply(200, R"({"done":false,"processing":1,"id":")" + r.target.substr(r.target.rfind('/') + 1) + "\"}");
  });
  const auto client = kelvo::NewClient(fake.url("/api/v2"), kAgent);
  // This is a single-threaded io_context run on its own thread. The work guard keeps run from
  // returning while no task is queued.
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto ask = [&](const Scope& scope, const std::string& job) {
    // co_spawn with use_future hands back a future that carries the poll's result.
    return boost::asio::co_spawn(io, poll(client, scope, job), boost::asio::use_future);
  };

  const Scope scope = Scope::root().withTimeout(20s);
  std::vector<std::future<base::Result<kelvo::JobStatusResponse>>> sameJob;
  // Three polls of job-1 under one scope start while the upstream is held. They are expected to
  // share one request; job-2 gets its own.
  for (int i = 0; i < 3; ++i) sameJob.push_back(ask(scope, "job-1"));
  auto otherJob = ask(scope, "job-2");
  // A poll that leaves by its deadline gets its own exchange's error, word for word.
  auto impatient = ask(Scope::root().withTimeout(100ms), "job-1");
  const auto timedOut = impatient.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(),
            "Get \"" + fake.url("/api/v2") + "/generate/status/job-1\": context deadline exceeded");

  {
    // open is set under the mutex so the waiting handlers see it. notify_all then wakes every one
    // of them.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& f : sameJob) {
    const auto got = f.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ID, "job-1");
  }
  const auto other = otherJob.get();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->ID, "job-2");
  // Two requests in all, one per distinct job, however many polls asked.
  EXPECT_EQ(fake.requests().size(), 2U) << "one exchange per job";
  // Dropping the guard lets run return once the queue drains, so join does not hang.
  work.reset();
  loop.join();
}

TEST(KelvoClient, CreateJobSendsOnePayloadAndLogsThreeLines) {
  // 202 is the status CreateJob accepts, as the status-rules test below shows.
  Fixed fake(202, R"({"id":"job-42","message":"queued","kudos":12.5})");
  Captured log;
  auto got =
      base::runSync(fake.client()->CreateJob(Scope::root(), samplePayload(), kSecret, "agent-from-caller"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, "job-42");
  EXPECT_EQ(got->Kudos, 12.5);

  // These are the exact bytes sent. Field order is fixed, the false booleans nsfw, censor_nsfw and
  // shared are still written, params come sorted, and the prompt's angle brackets are escaped.
  const std::string payload =
      R"({"prompt":"a red fox \u003cin\u003e snow","models":["SDXL 1.0"],"nsfw":false,"censor_nsfw":false,)"
      R"("trusted_workers":true,"r2":true,"shared":false,)"
      R"("params":{"cfg_scale":7,"sampler_name":"k_euler","steps":30},"media_type":"image"})";
  auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2/generate/async");
  EXPECT_EQ(seen[0].body, payload);
  ASSERT_NE(seen[0].header("Content-Type"), nullptr);
  EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
  ASSERT_NE(seen[0].header("Client-Agent"), nullptr);
  // The agent passed to CreateJob is the one sent, not the one given to NewClient.
  EXPECT_EQ(*seen[0].header("Client-Agent"), "agent-from-caller");
  ASSERT_NE(seen[0].header("apikey"), nullptr);
  EXPECT_EQ(*seen[0].header("apikey"), kSecret);

  // Three lines are expected: a summary of models, media type and prompt length, then the full
  // payload, then the status and raw reply body.
  const std::vector<std::string> want = {
      "🌐 Kelvo API request: models=[SDXL 1.0], media_type=image, prompt_len=19",
      "🌐 Kelvo API full payload: " + payload,
      R"(🌐 Kelvo API response: status=202, body={"id":"job-42","message":"queued","kudos":12.5})",
  };
  EXPECT_EQ(log.lines, want);
}

// Only 202 is accepted; 200 and 201 fail like errors. The reply must be a single JSON value, but
// trailing blanks are allowed. A body longer than 4096 bytes is cut at 4096 and followed by a note
// with its full length.
TEST(KelvoClient, CreateJobStatusRules) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;
    // Members are initialised in declaration order, so a case that gives three values gets logged
    // as a copy of its body.
    std::string logged = body;  // the body as its log line shows it (line feeds escaped)
  } cases[] = {
      {200, R"({"id":"job-1"})", R"(create job failed (200): {"id":"job-1"})"},
      {201, R"({"id":"job-1"})", R"(create job failed (201): {"id":"job-1"})"},
      {401, "invalid key", "create job failed (401): invalid key"},
      {202, "not json", "invalid character 'o' in literal null (expecting 'u')"},
      {202, R"({"id":"job-1"} {"id":"job-2"})", "invalid character '{' after top-level value"},
      {202, "{\"id\":\"job-1\"}\n  ", "", "{\"id\":\"job-1\"}\\n  "},
      // A long answer is quoted up to 4096 bytes, then marked with its length.
      {500, std::string(5000, 'e'),
       "create job failed (500): " + std::string(4096, 'e') + " [cut: 5000 bytes in all]",
       std::string(4096, 'e') + " [cut: 5000 bytes in all]"},
  };
  for (const Case& tc : cases) {
    Fixed fake(tc.status, tc.body);
    Captured log;
    // Each case builds its own fake and log capture, so lines and requests never carry over
    // between cases.
    auto got = base::runSync(fake.client()->CreateJob(Scope::root(), samplePayload(), kSecret, kAgent));
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got) << tc.body << ": " << got.error().text();
      EXPECT_EQ(got->ID, "job-1");
    } else {
      ASSERT_FALSE(got) << tc.status << " " << tc.body;
      EXPECT_EQ(got.error().text(), tc.wantError);
      // The key never appears in an error, even when the request fails.
      EXPECT_EQ(got.error().text().find(kSecret), std::string::npos);
    }
    // The answer is logged whether or not it is accepted; the key never is.
    ASSERT_EQ(log.lines.size(), 3u) << tc.body;
    EXPECT_EQ(log.lines[2],
              "🌐 Kelvo API response: status=" + std::to_string(tc.status) + ", body=" + tc.logged);
    // The key must not appear in any of the three lines, the payload line included.
    for (const auto& line : log.lines) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST(KelvoClient, KeyQuotedBackByTheUpstreamIsMasked) {
  // An answer that echoes the key, once or more: it reaches neither the log nor the error.
  Fixed fake(401, "invalid apikey " + kSecret + " (" + kSecret + kSecret + ")");
  Captured log;
  auto got = base::runSync(fake.client()->CreateJob(Scope::root(), samplePayload(), kSecret, kAgent));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "create job failed (401): invalid apikey *** (******)");
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "🌐 Kelvo API response: status=401, body=invalid apikey *** (******)");

  // A key too short to be worth looking for leaves the answer as it came.
  Fixed plain(401, "abc: bad key abc");
  // With a three-byte key, the reply's copies of it stay as they came in the error.
  auto short_ = base::runSync(plain.client()->CreateJob(Scope::root(), samplePayload(), "abc", kAgent));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().text(), "create job failed (401): abc: bad key abc");
}

TEST(KelvoClient, KeyOfBlanksIsSentAndAKeyIsMaskedAsItArrived) {
  // A key of blanks is a key: the header goes out, empty once the blanks are dropped.
  Fixed fake(202, R"({"id":"x"})");
  // A key of only blanks still counts as given, so the header is sent and the job succeeds.
  ASSERT_TRUE(base::runSync(fake.client()->CreateJob(Scope::root(), samplePayload(), "   ", kAgent)));
  auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].header("apikey"), nullptr);
  // The header's blanks are trimmed before comparing, so this passes whether or not the fake keeps
  // them.
  EXPECT_EQ(base::text::trim(*seen[0].header("apikey")), "");

  // The upstream reads a key without its outer blanks and quotes it back so: still masked.
  Fixed echo(401, "invalid apikey " + kSecret);
  Captured log;
  // The key arrives wrapped in a space and a tab, while the reply quotes it bare. The masking
  // still matches it, as the expected *** shows.
  auto got =
      base::runSync(echo.client()->CreateJob(Scope::root(), samplePayload(), " " + kSecret + "\t", kAgent));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "create job failed (401): invalid apikey ***");
  ASSERT_NE(echo.server.requests().at(0).header("apikey"), nullptr);
  EXPECT_EQ(base::text::trim(*echo.server.requests().at(0).header("apikey")), kSecret);
}

TEST(KelvoClient, CreateJobWithoutKeySendsNoKeyHeader) {
  Fixed fake(202, R"({"id":"x"})");
  Captured log;
  kelvo::CreateJobPayload p = samplePayload();
  p.Models = std::vector<std::string>{"wan2_2_t2v_14b", "ltxv"};
  // Only an empty key leaves the apikey header out.
  ASSERT_TRUE(base::runSync(fake.client()->CreateJob(Scope::root(), p, "", kAgent)));
  auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("apikey"), nullptr);
  // Several models are logged inside brackets, separated by spaces.
  EXPECT_EQ(log.lines.at(0),
            "🌐 Kelvo API request: models=[wan2_2_t2v_14b ltxv], media_type=image, prompt_len=19");
}

TEST(KelvoClient, CreateJobThatCannotBeEncodedSendsAndLogsNothing) {
  Fixed fake(202, R"({"id":"x"})");
  Captured log;
  kelvo::CreateJobPayload p = samplePayload();
  (*p.Params)["cfg_scale"] = kelvo::ParamValue::Real(std::numeric_limits<double>::quiet_NaN());
  auto got = base::runSync(fake.client()->CreateJob(Scope::root(), p, kSecret, kAgent));
  ASSERT_FALSE(got);
  // Encoding fails before anything is logged or sent, and the error names the bad value.
  EXPECT_EQ(got.error().text(), "json: unsupported value: NaN");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fake.server.requests().empty());
}

// Only 200 is accepted here. A processing value with a fraction fails to decode into the int64
// field, and a non-blank word after the value fails as well.
TEST(KelvoClient, JobStatusRulesAndIdEscaping) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;
  } cases[] = {
      {200,
       R"({"id":"j","done":true,"queue_position":0,"wait_time":1.5,"generations":[{"id":"g","seed":7}]})",
       ""},
      {404, "not found", "job status failed (404): not found"},
      {202, R"({"id":"j"})", R"(job status failed (202): {"id":"j"})"},
      {200, R"({"id":"j","processing":1.5})",
       "json: cannot unmarshal number 1.5 into field JobStatusResponse.processing of type int64"},
      {200, R"({"id":"j"} x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& tc : cases) {
    Fixed fake(tc.status, tc.body);
    // The underscore and hyphen in this id are sent as they are.
    auto got = base::runSync(fake.client()->JobStatus(Scope::root(), "job-1_a"));
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(got->Done);
      EXPECT_EQ(got->WaitTime, 1.5);
      ASSERT_EQ(got->Generations.size(), 1u);
      // Seed is a json::Raw and keeps the parsed node, which re-encodes compactly as 7.
      EXPECT_EQ(got->Generations[0].Seed.node->toJson(), "7");
    } else {
      ASSERT_FALSE(got) << tc.body;
      EXPECT_EQ(got.error().text(), tc.wantError);
    }
    auto seen = fake.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v2/generate/status/job-1_a");
    ASSERT_NE(seen[0].header("Client-Agent"), nullptr);
    EXPECT_EQ(*seen[0].header("Client-Agent"), kAgent);
    EXPECT_EQ(seen[0].header("apikey"), nullptr);
  }

  // An id cannot add a segment, a query or a fragment.
  Fixed fake(404, "");
  // The id is escaped as a single path segment: slash, question mark and hash are percent-encoded,
  // while dots and the equals sign stay.
  EXPECT_FALSE(base::runSync(fake.client()->JobStatus(Scope::root(), "../a/b?c=1#d")));
  EXPECT_EQ(fake.server.requests().at(0).target, "/api/v2/generate/status/..%2Fa%2Fb%3Fc=1%23d");
}

}  // namespace
