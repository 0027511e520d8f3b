// JSON writer and reader on the shapes the service handles: a gallery page of records, the
// indented gallery file, and a request body holding one large base64 image.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

struct Item {
  std::string JobID, ModelID, ModelName, Prompt, NegativePrompt, Type, WalletAddress;
  bool IsNSFW = false, IsPublic = true;
  std::int64_t CreatedAt = 1741356309123;
  std::vector<std::string> MediaURLs;
};

void writeJson(base::json::Writer& w, const Item& i) {
  w.beginObject()
      .field("jobId", i.JobID)
      .field("modelId", i.ModelID)
      .field("modelName", i.ModelName)
      .field("prompt", i.Prompt)
      .fieldOmitEmpty("negativePrompt", i.NegativePrompt)
      .field("type", i.Type)
      .field("isNsfw", i.IsNSFW)
      .field("isPublic", i.IsPublic)
      .fieldOmitEmpty("walletAddress", i.WalletAddress)
      .field("createdAt", i.CreatedAt)
      .fieldOmitEmpty("mediaUrls", i.MediaURLs)
      .endObject();
}

base::Status readJson(const base::json::Node& n, Item& i) {
  return base::json::readObject(n, "Item",
                                {{"jobId", i.JobID},
                                 {"modelId", i.ModelID},
                                 {"modelName", i.ModelName},
                                 {"prompt", i.Prompt},
                                 {"negativePrompt", i.NegativePrompt},
                                 {"type", i.Type},
                                 {"isNsfw", i.IsNSFW},
                                 {"isPublic", i.IsPublic},
                                 {"walletAddress", i.WalletAddress},
                                 {"createdAt", i.CreatedAt},
                                 {"mediaUrls", i.MediaURLs}});
}

std::vector<Item> items(int n) {
  std::vector<Item> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(Item{"0b1d2c3e-" + std::to_string(i), "flux-dev", "FLUX.1 [dev]",
                     "a lighthouse on a cliff at dusk, volumetric light, <highly detailed> & sharp, 35mm",
                     "blurry", "image", "0x52908400098527886E0F7030069857D2E4169EE7", false, true,
                     1741356309123 + i, {"https://media.example/" + std::to_string(i) + ".webp"}});
  }
  return v;
}

void BM_EncodePage(benchmark::State& state) {
  const auto page = items(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = base::json::encode(page);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodePage)->Arg(25)->Arg(100);

void BM_EncodeGalleryFile(benchmark::State& state) {
  const auto all = items(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = base::json::encodeIndented(all);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeGalleryFile);

void BM_DecodeGalleryFile(benchmark::State& state) {
  const std::string text = *base::json::encodeIndented(items(500));
  for (auto _ : state) {
    std::vector<Item> out;
    auto st = base::json::decode(text, out, base::json::Ending::OnlyBlanks);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeGalleryFile);

void BM_ParseLargeString(benchmark::State& state) {
  std::string body = R"({"prompt":"x","source_image":")";
  body.append(static_cast<std::size_t>(state.range(0)), 'Q');
  body += R"("})";
  for (auto _ : state) {
    auto doc = base::json::parse(body, base::json::Ending::OnlyBlanks);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLargeString)->Arg(1 << 20)->Arg(16 << 20);

void BM_QuoteLargeString(benchmark::State& state) {
  const std::string s(static_cast<std::size_t>(state.range(0)), 'Q');
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::json::appendQuoted(out, s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_QuoteLargeString)->Arg(1 << 20);

}  // namespace
