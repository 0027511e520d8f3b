// The Kelvo client against the devstack simulator (tools/devstack/kelvo_sim.py, run as a child
// process on loopback): what the simulator sends must pass the client's strict decoding, and a
// job must walk from submission to done.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/async.h"
#include "base/log.h"
#include "kelvo/client.h"

namespace {

// The simulator as a child process; its first output line names its URL.
class Simulator {
 public:
  Simulator() {
    // Everything the child needs is prepared before fork: it only redirects and execs.
    const std::string script = std::string(GALLERY_SOURCE_DIR) + "/tools/devstack/kelvo_sim.py";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // The system interpreter first: version-manager shims on PATH can take a second to start.
      ::execl("/usr/bin/python3", "python3", "-B", script.c_str(), "--port", "0", "--polls-to-finish", "3",
              nullptr);
      ::execlp("python3", "python3", "-B", script.c_str(), "--port", "0", "--polls-to-finish", "3", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      const std::string text(line);
      const auto from = text.find("http://");
      const auto to = text.find(' ', from);
      if (from != std::string::npos) url_ = text.substr(from, to - from);
    }
    if (f) std::fclose(f);
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

void quiet(std::string_view, void*) {}

TEST(KelvoSimulator, StatisticsAndAJobFromSubmissionToDone) {
  Simulator sim;
  if (sim.url().empty()) GTEST_SKIP() << "python3 or the simulator is not available";
  const auto client = kelvo::NewClient(sim.url(), "KELVO-Art-Gallery:v2");
  const base::Scope scope = base::Scope::root().withTimeout(std::chrono::seconds(10));

  auto stats = base::runSync(client->FetchModelStats(scope));
  ASSERT_TRUE(stats) << stats.error().text();
  ASSERT_FALSE(stats->empty());
  // Quoted and plain numbers both read.
  bool quoted = false, plain = false;
  for (const auto& s : *stats) {
    if (kelvo::ParseCount(s) <= 0) continue;
    (s.Count.node->kind() == json::Node::Kind::String ? quoted : plain) = true;
  }
  EXPECT_TRUE(quoted && plain);

  base::log::setSinkForTesting(&quiet, nullptr);
  kelvo::CreateJobPayload payload;
  payload.Prompt = "a lighthouse at dusk";
  payload.Models = std::vector<std::string>{"SDXL 1.0"};
  payload.Params = std::map<std::string, kelvo::ParamValue>{{"n", kelvo::ParamValue::Int(3)},
                                                            {"seed", kelvo::ParamValue::Text("77")}};
  payload.MediaType = "image";
  auto noKey = base::runSync(client->CreateJob(scope, payload, "", "agent"));
  auto created = base::runSync(client->CreateJob(scope, payload, "demo-key", "agent"));
  base::log::setSinkForTesting(nullptr, nullptr);
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().text().starts_with("create job failed (401): ")) << noKey.error().text();
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_FALSE(created->ID.empty());

  // Queued, processing, done: one step per poll.
  auto first = base::runSync(client->JobStatus(scope, created->ID));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->Done);
  EXPECT_GT(first->QueuePosition, 0);
  EXPECT_GT(first->WaitTime, 0);
  auto second = base::runSync(client->JobStatus(scope, created->ID));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Processing, 3);
  auto done = base::runSync(client->JobStatus(scope, created->ID));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->Done);
  EXPECT_EQ(done->Finished, 3);
  ASSERT_EQ(done->Generations.size(), 3u);
  // One result of each form: a link, raw base64, a data URL.
  int links = 0, raw = 0, dataURLs = 0;
  for (const auto& g : done->Generations) {
    links += g.ImgURL.starts_with("http://127.0.0.1:");
    raw += g.Image.size() > 50;
    dataURLs += g.Img.starts_with("data:image/png;base64,");
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(raw, 1);
  EXPECT_EQ(dataURLs, 1);

  auto unknown = base::runSync(client->JobStatus(scope, "no-such-job"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("job status failed (404): ")) << unknown.error().text();
}

}  // namespace
