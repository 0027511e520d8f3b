// The model endpoints with the registry switched on: an App put together by hand from a
// catalogue, a Kelvo client on a loopback fake and a registry client on an in-memory node.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/app.h"
#include "arkive/client.h"
#include "base/async.h"
#include "json/json.h"
#include "kelvo/client.h"
#include "models/preset.h"
#include "support/arkive_fake_node.h"
#include "support/fake_http_server.h"

namespace {

using arkive::testing::FakeNode;
using arkive::testing::LogCapture;
using arkive::testing::Record;

// ID and display name share the given id, and every preset is an image preset.
models::ModelPreset preset(std::string id, std::string description) {
  models::ModelPreset p;
  p.ID = p.DisplayName = std::move(id);
  p.Type = "image";
  p.Description = std::move(description);
  return p;
}

// Four presets but only three registry records, under names that differ from the preset ids in
// different ways, so each matching rule has a case.
struct Fixture {
  // The fake upstream answers every request, whatever its path, with the same one-model status
  // list.
  testing_http::FakeServer kelvo{[](testing_http::Conn& c, const testing_http::Request&) {
    c.reply(200, R"([{"name":"sdxl","count":2,"queued":1}])");
  }};
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  app::App app;

  Fixture() {
    std::map<std::string, models::ModelPreset> items;
    for (auto p : {preset("SDXL 1.0", "preset sdxl"), preset("flux1-dev", "preset flux"),
                   preset("Chroma", "preset chroma"), preset("Deliberate", "preset deliberate")}) {
      items[p.ID] = p;
    }
    app.catalog = std::make_shared<const models::Catalog>(std::move(items));
    app.client = kelvo::NewClient(kelvo.url("/api/v2"), "agent");
    arkive::ClientOptions options;
    options.transport = node;
    options.paceInterval = std::chrono::milliseconds(1);
    auto registry =
        arkive::NewClient("http://127.0.0.1:9", "0x" + chain::abi::toHex(node->address), true, options);
    EXPECT_TRUE(registry.has_value());
    if (registry) app.arkiveClient = std::move(*registry);
    // "SDXL 1.0" matches exactly, "chroma" differs only in letter case, "flux1_dev" differs from
    // "flux1-dev" by its separator, and "Deliberate" has no record.
    node->add(1, Record{.name = "SDXL 1.0", .fileName = "sd_xl_base_1.0.safetensors"});
    node->add(2, Record{.name = "flux1_dev", .fileName = "flux1_dev.safetensors"});
    node->add(3, Record{.name = "chroma", .fileName = "chroma.safetensors"});
  }

  // An empty id calls the list handler; otherwise the id goes in as the "id" path parameter for
  // the single-model handler. runSync waits for the handler to finish before the response is read.
  net::http::Response get(const std::string& id = "") {
    net::http::Request req;
    req.method = "GET";
    net::http::Response res;
    app::PathParams params;
    if (id.empty()) {
      base::runSync(app.handleListModels(req, res, params));
    } else {
      params.add("id", id);
      base::runSync(app.handleGetModel(req, res, params));
    }
    return res;
  }
};

// id -> (onChain, description) of the views in an answer body.
std::map<std::string, std::pair<bool, std::string>> chainOf(const std::string& body) {
  // Maps each view's id to its onChain flag and description, reading either a list answer or a
  // single view.
  std::map<std::string, std::pair<bool, std::string>> out;
  auto doc = json::parse(body, json::Ending::OnlyBlanks);
  EXPECT_TRUE(doc.has_value()) << body;
  if (!doc) return out;
  auto add = [&](const json::Node& view) {
    std::string id, description;
    bool onChain = false;
    for (const auto& [k, v] : view.members()) {
      if (k == "id") id = v.text();
      if (k == "description") description = v.text();
      if (k == "onChain") onChain = v.boolean();
    }
    out[id] = {onChain, description};
  };
  const auto& members = doc->members();
  // A list answer is recognised by "chainSource" as its first member, and its second member must
  // then be the models array.
  if (!members.empty() && members[0].first == "chainSource") {
    for (const auto& view : members[1].second.items()) add(view);
  } else {
    add(*doc);
  }
  return out;
}

TEST(ModelHandlers, RegistryRecordsReachTheViews) {
  Fixture f;
  LogCapture logs;
  auto list = f.get();
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.body.starts_with(R"({"chainSource":true,"models":[)")) << list.body;
  // Registry descriptions are generated from the record name, so "chroma" rather than the preset
  // id "Chroma" is used.
  const std::string sdxl = arkive::generateDescription("SDXL 1.0");
  const std::string chroma = arkive::generateDescription("chroma");
  // Exact and lower-case keys match in the list; "flux1-dev" needs the separator rule, which
  // only the single-model lookup applies.
  EXPECT_EQ(chainOf(list.body), (std::map<std::string, std::pair<bool, std::string>>{
                                    {"SDXL 1.0", {true, sdxl}},
                                    {"flux1-dev", {false, "preset flux"}},
                                    {"Chroma", {true, chroma}},
                                    {"Deliberate", {false, "preset deliberate"}},
                                }));

  // The single lookup matches "flux1-dev" to the record "flux1_dev" and describes it from the
  // record name.
  EXPECT_EQ(chainOf(f.get("flux1-dev").body)["flux1-dev"],
            std::make_pair(true, arkive::generateDescription("flux1_dev")));
  EXPECT_EQ(chainOf(f.get("SDXL 1.0").body)["SDXL 1.0"], std::make_pair(true, sdxl));
  EXPECT_EQ(chainOf(f.get("Deliberate").body)["Deliberate"],
            std::make_pair(false, std::string("preset deliberate")));
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("Warning:")) << line;
}

TEST(ModelHandlers, UnreadableRegistryLeavesThePresets) {
  Fixture f;
  // Every registry call is answered with 503, so all registry reads fail.
  f.node->hook = [](const arkive::testing::Call&,
                    std::size_t) -> std::optional<base::Result<arkive::HttpReply>> {
    return base::Result<arkive::HttpReply>(arkive::HttpReply{503, "node down"});
  };
  LogCapture logs;
  auto list = f.get();
  ASSERT_EQ(list.status, 200) << list.body;
  // The list still reports chainSource true, but every view falls back to its preset with onChain
  // false.
  EXPECT_TRUE(list.body.starts_with(R"({"chainSource":true,"models":[)")) << list.body;
  for (const auto& [id, chain] : chainOf(list.body)) EXPECT_FALSE(chain.first) << id;
  int warnings = 0;
  // The list answer logs exactly one fetch warning, not one per model.
  for (const auto& line : logs.lines())
    warnings += line.starts_with("Warning: failed to fetch chain models: ");
  EXPECT_EQ(warnings, 1);

  // After clearing, the single lookup must fall back to the preset description without logging the
  // chain fetch warning.
  logs.clear();
  auto one = f.get("SDXL 1.0");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(chainOf(one.body)["SDXL 1.0"], std::make_pair(false, std::string("preset sdxl")));
  for (const auto& line : logs.lines())
    EXPECT_FALSE(line.starts_with("Warning: failed to fetch chain")) << line;
}

}  // namespace
