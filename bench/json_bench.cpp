// JSON writer and reader on the shapes the service handles: a gallery page of records, the
// indented gallery file, and a request body holding one large base64 image.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store.h"
#include "json/json.h"

namespace {

using gallery::GalleryItem;

// Gallery items as the store keeps them (the real record, so the benchmark writes what the
// service writes).
std::vector<GalleryItem> items(int n) {
  std::vector<GalleryItem> v;
  for (int i = 0; i < n; ++i) {
    GalleryItem item;
    item.JobID = "0b1d2c3e-" + std::to_string(i);
    item.ModelID = "flux-dev";
    item.ModelName = "FLUX.1 [dev]";
    item.Prompt = "a lighthouse on a cliff at dusk, volumetric light, <highly detailed> & sharp, 35mm";
    item.NegativePrompt = "blurry";
    item.Type = "image";
    item.IsPublic = true;
    item.WalletAddress = "0x52908400098527886E0F7030069857D2E4169EE7";
    item.CreatedAt = 1741356309123 + i;
    item.GenerationIDs = {"gen-" + std::to_string(i)};
    item.MediaURLs = {"https://media.example/" + std::to_string(i) + ".webp"};
    v.push_back(std::move(item));
  }
  return v;
}

void BM_EncodePage(benchmark::State& state) {
  // The page is built once, before the timed loop, so only encoding is measured; Arg(25) and
  // Arg(100) set how many items it holds.
  const auto page = items(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::encode(page);
    // The byte count sums the written text over every iteration, so the reported throughput is
    // output bytes, not input records.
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
    auto out = json::encodeIndented(all);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeGalleryFile);

void BM_DecodeGalleryFile(benchmark::State& state) {
  // The input is what the indented writer produces for 500 items, built once before timing, so
  // decoding reads the same shape the gallery file encode benchmark writes.
  const std::string text = *json::encodeIndented(items(500));
  for (auto _ : state) {
    // A fresh vector each iteration means every decode also pays for building the items anew.
    std::vector<GalleryItem> out;
    auto st = json::decode(text, out, json::Ending::OnlyBlanks);
    benchmark::DoNotOptimize(st);
  }
  // Throughput here is input bytes: iterations times the length of the one text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeGalleryFile);

void BM_ParseLargeString(benchmark::State& state) {
  // The body is one object whose source_image string holds range(0) copies of 'Q'; for example, 1
  // << 20 gives 1,048,576 characters inside the fixed wrapper, none needing an escape.
  std::string body = R"({"prompt":"x","source_image":")";
  body.append(static_cast<std::size_t>(state.range(0)), 'Q');
  body += R"("})";
  for (auto _ : state) {
    auto doc = json::parse(body, json::Ending::OnlyBlanks);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLargeString)->Arg(1 << 20)->Arg(16 << 20);

void BM_QuoteLargeString(benchmark::State& state) {
  const std::string s(static_cast<std::size_t>(state.range(0)), 'Q');
  // Kept outside the loop and cleared each time, so its buffer can be reused across iterations
  // instead of regrown from empty.
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendQuoted(out, s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_QuoteLargeString)->Arg(1 << 20);

}  // namespace
