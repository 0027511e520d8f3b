#include "gallery/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "json/json.h"

namespace fs = std::filesystem;
using gallery::GalleryItem;
using gallery::ItemRef;
using gallery::NewStore;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "gallery-unit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects log lines (without their date prefix) while alive.
class LogCapture {
 public:
  LogCapture() { base::log::setSinkForTesting(&LogCapture::sink, this); }
  ~LogCapture() { base::log::setSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> lines() const { return lines_; }  // read after the writers are done

 private:
  static void sink(std::string_view line, void* self) {
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    static_cast<LogCapture*>(self)->lines_.push_back(std::move(text));
  }
  std::vector<std::string> lines_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  auto data = base::readFile(path);
  return data ? *data : "<unreadable: " + data.error().text() + ">";
}

GalleryItem item(std::string jobID, bool isPublic = true, std::string type = "image", std::string wallet = "",
                 std::int64_t createdAt = 1741356309000) {
  GalleryItem i;
  i.JobID = std::move(jobID);
  i.ModelID = "flux-dev";
  i.ModelName = "Flux Dev";
  i.Prompt = "a lighthouse";
  i.Type = std::move(type);
  i.IsPublic = isPublic;
  i.WalletAddress = std::move(wallet);
  i.CreatedAt = createdAt;
  return i;
}

std::vector<std::string> ids(const std::vector<ItemRef>& items) {
  std::vector<std::string> out;
  for (const auto& ref : items) out.push_back(ref->item.JobID);
  return out;
}

std::vector<GalleryItem> decodeFile(const std::string& path) {
  std::vector<GalleryItem> items;
  auto st = json::decode(readText(path), items, json::Ending::OnlyBlanks);
  EXPECT_TRUE(st) << st.error().text();
  return items;
}

// Adds in reverse so that the list reads in the given order, newest first.
void fill(gallery::Store& store, const std::vector<GalleryItem>& newestFirst) {
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) ASSERT_TRUE(store.Add(*it));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A wallet's share

// With a share of 2 items per wallet: addresses compare without letter case, items without a
// wallet are one owner, a deleted item frees its place, a job id already there is not refused,
// other wallets are unaffected, and the gallery's own cap still trims. Refused adds change
// nothing, in memory or on disk.
TEST(GalleryStoreTest, AWalletHoldsAtMostItsShare) {
  using Added = gallery::Store::Added;
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 6, 2);
  const auto add = [&](std::string job, std::string wallet) {
    auto r = store->Add(item(std::move(job), true, "image", std::move(wallet)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Added::Stored;
  };
  EXPECT_EQ(add("a1", "0xAbC"), Added::Stored);
  EXPECT_EQ(add("a2", "0xabc"), Added::Stored);
  const std::string before = readText(path);
  EXPECT_EQ(add("a3", "0XABC"), Added::ShareFull);
  EXPECT_EQ(add("a1", "0xabc"), Added::Stored);  // already there: nothing to refuse
  EXPECT_EQ(readText(path), before);
  EXPECT_EQ(ids(store->Snapshot()), (std::vector<std::string>{"a2", "a1"}));

  EXPECT_EQ(add("n1", ""), Added::Stored);
  EXPECT_EQ(add("n2", ""), Added::Stored);
  EXPECT_EQ(add("n3", ""), Added::ShareFull);
  EXPECT_EQ(add("d1", "0xdef"), Added::Stored);

  ASSERT_TRUE(store->Remove("a1"));
  EXPECT_EQ(add("a3", "0xABC"), Added::Stored);
  EXPECT_EQ(add("a4", "0xabc"), Added::ShareFull);
  EXPECT_EQ(add("d2", "0xdef"), Added::Stored);
  EXPECT_EQ(add("d3", "0xdef"), Added::ShareFull);
  // The cap (6) trims the oldest, a2: its place is free again.
  EXPECT_EQ(add("e1", "0xeee"), Added::Stored);
  EXPECT_EQ(add("a4", "0xabc"), Added::Stored);
  EXPECT_EQ(ids(store->Snapshot()), (std::vector<std::string>{"a4", "e1", "d2", "a3", "d1", "n2"}));
  EXPECT_EQ(ids(NewStore(path, 6, 2)->Snapshot()), ids(store->Snapshot()));
}

// Adds of one wallet that arrive together are counted one after the other within their shared
// write: exactly the share gets in.
TEST(GalleryStoreTest, ConcurrentAddsOfOneWalletStopAtItsShare) {
  TempDir dir;
  auto store = NewStore(dir.file("gallery.json"), 500, 3);
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = store->Add(item("j" + std::to_string(i), true, "image", i % 2 ? "0xW" : "0xw"));
      ASSERT_TRUE(r);
      (*r == gallery::Store::Added::Stored ? stored : refused)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 3);
  EXPECT_EQ(refused.load(), 13);
  EXPECT_EQ(store->Size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Listing rules

TEST(GalleryStoreTest, ListPagesPublicItemsByTypeFilter) {
  auto store = NewStore("", 500);
  fill(*store, {item("v1", true, "video"), item("i1"), item("p1", false), item("i2"),
                item("V2", true, "Video"), item("i3"), item("p2", false, "video")});

  struct Case {
    std::string filter;
    std::int64_t limit, offset;
    std::vector<std::string> ids;
    std::int64_t total;
    bool hasMore;
    std::int64_t nextOffset;
  };
  const std::vector<Case> cases = {
      {"", 25, 0, {"v1", "i1", "i2", "V2", "i3"}, 5, false, 5},
      {"all", 2, 0, {"v1", "i1"}, 5, true, 2},
      {"", 2, 2, {"i2", "V2"}, 5, true, 4},
      {"", 2, 4, {"i3"}, 5, false, 5},
      {"", 0, 0, {"v1", "i1", "i2", "V2", "i3"}, 5, false, 5},    // limit 0 pages by 25
      {"", -3, 1, {"i1", "i2", "V2", "i3"}, 5, false, 5},         // so does a negative one
      {"", 2, -5, {"v1", "i1"}, 5, true, 2},                      // negative offset is 0
      {"", 10, 5, {}, 5, false, 5},                               // offset at the end
      {"", 10, 9, {}, 5, false, 9},                               // and past it
      {"", INT64_MAX, 1, {"i1", "i2", "V2", "i3"}, 5, false, 5},  // no overflow
      {"", 1, INT64_MAX, {}, 5, false, INT64_MAX},
      {"video", 25, 0, {"v1"}, 1, false, 1},  // case-sensitive, private ones never
      {"Video", 25, 0, {"V2"}, 1, false, 1},
      {"gif", 25, 0, {}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    const gallery::ListResult page = store->List(c.filter, c.limit, c.offset);
    EXPECT_EQ(ids(page.Items), c.ids);
    EXPECT_EQ(page.Total, c.total);
    EXPECT_EQ(page.HasMore, c.hasMore);
    EXPECT_EQ(page.NextOffset, c.nextOffset);
  }
}

TEST(GalleryStoreTest, ListResultJsonNeverOmitsKeys) {
  auto store = NewStore("", 500);
  EXPECT_EQ(json::encode(store->List("", 25, 0)).value(),
            R"({"items":[],"total":0,"hasMore":false,"nextOffset":0})");
  EXPECT_TRUE(store->Add(item("a")));
  EXPECT_EQ(json::encode(store->List("", 25, 0)).value(),
            R"({"items":[{"jobId":"a","modelId":"flux-dev","modelName":"Flux Dev","prompt":"a lighthouse",)"
            R"("type":"image","isNsfw":false,"isPublic":true,"createdAt":1741356309000}],"total":1,)"
            R"("hasMore":false,"nextOffset":1})");
}

TEST(GalleryStoreTest, ListByWalletComparesLowerCasedWithoutTrimming) {
  auto store = NewStore("", 500);
  fill(*store, {item("w1", true, "image", "0xabcdef"), item("w2", false, "image", "0xABCDEF"),
                item("sp", true, "image", " 0xabcdef "), item("other", true, "image", "0x1234"),
                item("w3", true, "video", "0xAbCdEf"), item("none")});
  struct Case {
    std::string wallet;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"0xABCDEF", 0, {"w1", "w2", "w3"}},  // private ones too; no limit
      {"0xabcdef", 2, {"w1", "w2"}},
      {"0xabcdef", 1000000, {"w1", "w2", "w3"}},
      {"0xabcdef", -1, {"w1", "w2", "w3"}},
      {" 0xABCDEF ", 0, {"sp"}},
      {"0xabcde", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.wallet + "' limit " + std::to_string(c.limit));
    EXPECT_EQ(ids(store->ListByWallet(c.wallet, c.limit)), c.ids);
  }
}

TEST(GalleryStoreTest, DuplicateJobIdIsIgnoredAndGetFindsTheFirst) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 500);
  GalleryItem first = item("job", false, "image", "0xaa", 111);
  first.IsNSFW = true;
  EXPECT_TRUE(store->Add(first));
  const std::string before = readText(path);

  GalleryItem again = item("job", true, "video", "0xbb", 222);
  EXPECT_TRUE(store->Add(again));
  EXPECT_EQ(readText(path), before);
  ASSERT_EQ(store->Snapshot().size(), 1u);
  const ItemRef got = store->Get("job");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->item.IsPublic);
  EXPECT_TRUE(got->item.IsNSFW);
  EXPECT_EQ(got->item.CreatedAt, 111);
  EXPECT_EQ(got->item.Type, "image");
  EXPECT_FALSE(store->Get("JOB"));  // job ids are compared exactly
}

TEST(GalleryStoreTest, AddStampsMillisecondsAndKeepsAtMostMaxItems) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 3);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(store->Add(item(id, true, "image", "", 0)));
  EXPECT_EQ(ids(store->Snapshot()), (std::vector<std::string>{"d", "c", "b"}));
  const std::int64_t stamped = store->Get("d")->item.CreatedAt;
  EXPECT_EQ(std::to_string(stamped).size(), 13u);
  const auto onDisk = decodeFile(path);
  ASSERT_EQ(onDisk.size(), 3u);
  EXPECT_EQ(onDisk[0].JobID, "d");
  EXPECT_EQ(onDisk[0].CreatedAt, stamped);
  EXPECT_EQ(onDisk[2].JobID, "b");
}

TEST(GalleryStoreTest, RemoveAndUpdateGenerations) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 500);
  fill(*store, {item("a"), item("b"), item("c")});

  EXPECT_TRUE(store->UpdateGenerations("b", {"g1", "g2"}, {"https://m/1.webp"}).value());
  const ItemRef b = store->Get("b");
  EXPECT_EQ(b->item.GenerationIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(b->item.MediaURLs, (std::vector<std::string>{"https://m/1.webp"}));
  EXPECT_NE(b->json.find(R"("generationIds":["g1","g2"],"mediaUrls":["https://m/1.webp"])"),
            std::string::npos);
  EXPECT_EQ(decodeFile(path)[1].GenerationIDs, b->item.GenerationIDs);

  // Emptied lists drop their keys; the copy handed out before stays as it was.
  EXPECT_TRUE(store->UpdateGenerations("b", {}, {}).value());
  EXPECT_EQ(store->Get("b")->json.find("generationIds"), std::string::npos);
  EXPECT_EQ(store->Get("b")->json.find("mediaUrls"), std::string::npos);
  EXPECT_EQ(b->item.GenerationIDs.size(), 2u);

  const std::string before = readText(path);
  EXPECT_FALSE(store->UpdateGenerations("zz", {"g"}, {}).value());
  EXPECT_FALSE(store->Remove("zz").value());
  EXPECT_EQ(readText(path), before);

  EXPECT_TRUE(store->Remove("b").value());
  EXPECT_EQ(ids(store->Snapshot()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(decodeFile(path).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The file

TEST(GalleryStoreTest, FileIsTheIndentedFormByteForByte) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 500);
  GalleryItem bare = item("bare", false, "image", "", 1700000000000);
  bare.ModelID = "";
  bare.ModelName = "";
  EXPECT_TRUE(store->Add(bare));
  GalleryItem full = item("job-<1>&", true, "video", "0xAbC", 1741356309123);
  full.NegativePrompt = "blurry \"text\"\n";
  full.IsNSFW = true;
  full.Prompt = "café <b>&</b> \u2028";
  full.GenerationIDs = {"g1"};
  full.MediaURLs = {"https://x/a?b=1&c=2", "u2"};
  EXPECT_TRUE(store->Add(full));

  const std::string expected = R"([
  {
    "jobId": "job-\u003c1\u003e\u0026",
    "modelId": "flux-dev",
    "modelName": "Flux Dev",
    "prompt": "café \u003cb\u003e\u0026\u003c/b\u003e \u2028",
    "negativePrompt": "blurry \"text\"\n",
    "type": "video",
    "isNsfw": true,
    "isPublic": true,
    "walletAddress": "0xAbC",
    "createdAt": 1741356309123,
    "generationIds": [
      "g1"
    ],
    "mediaUrls": [
      "https://x/a?b=1\u0026c=2",
      "u2"
    ]
  },
  {
    "jobId": "bare",
    "modelId": "",
    "modelName": "",
    "prompt": "a lighthouse",
    "type": "image",
    "isNsfw": false,
    "isPublic": false,
    "createdAt": 1700000000000
  }
])";
  EXPECT_EQ(readText(path), expected);

  // What was written loads back to the same items and is written again unchanged.
  auto reloaded = NewStore(path, 500);
  ASSERT_EQ(reloaded->Snapshot().size(), 2u);
  EXPECT_EQ(reloaded->Snapshot()[0]->json, store->Snapshot()[0]->json);
  EXPECT_FALSE(reloaded->Remove("nothing").value());
  EXPECT_TRUE(reloaded->Add(item("new")));
  EXPECT_TRUE(reloaded->Remove("new").value());
  EXPECT_EQ(readText(path), expected);

  EXPECT_TRUE(reloaded->Remove("job-<1>&").value());
  EXPECT_TRUE(reloaded->Remove("bare").value());
  EXPECT_EQ(readText(path), "[]");
}

TEST(GalleryStoreTest, SaveReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  const mode_t oldMask = ::umask(022);
  auto store = NewStore(path, 500);
  EXPECT_TRUE(store->Add(item("a")));
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(store->Add(item("b")));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the gallery file is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"gallery.json"});
}

TEST(GalleryStoreTest, LoadTakesTheFileAsItIs) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");

  struct Case {
    std::string text;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"[]", 0},
      {"null", 0},
      {" \n[ ]\n ", 0},
      // Keys regardless of case, unknown keys ignored, a createdAt of 0 kept, duplicates kept.
      {R"([{"JOBID":"a","isPublic":true,"extra":{"x":[1]},"createdAt":0},{"jobId":"a","prompt":"second"}])",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(path, c.text);
    LogCapture log;
    auto store = NewStore(path, 500);
    EXPECT_EQ(store->Snapshot().size(), c.count);
    EXPECT_TRUE(log.lines().empty());
  }
  auto store = NewStore(path, 500);
  EXPECT_EQ(store->Get("a")->item.CreatedAt, 0);
  EXPECT_TRUE(store->Get("a")->item.IsPublic);
  EXPECT_TRUE(store->Remove("a").value());  // the first of the two
  EXPECT_EQ(store->Get("a")->item.Prompt, "second");
}

TEST(GalleryStoreTest, LookupsByIdFollowEveryChange) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  {
    std::vector<GalleryItem> items;
    for (int i = 0; i < 600; ++i) items.push_back(item("job" + std::to_string(i), true, "image", "", i + 1));
    items.push_back(item("job7", true, "image", "", 9999));  // a later copy of an id
    writeText(path, json::encodeIndented(items).value());
  }
  auto store = NewStore(path, 500);
  for (int i = 0; i < 600; ++i) {
    const ItemRef got = store->Get("job" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->item.CreatedAt, i + 1);
  }
  for (int i : {0, 7, 300, 599}) EXPECT_TRUE(store->Remove("job" + std::to_string(i)).value());
  EXPECT_EQ(store->Get("job7")->item.CreatedAt, 9999);  // the copy behind the removed first one
  EXPECT_TRUE(store->UpdateGenerations("job8", {"g"}, {"u"}).value());
  EXPECT_EQ(store->Get("job8")->item.GenerationIDs, std::vector<std::string>{"g"});
  EXPECT_TRUE(
      store->Add(item("new")));  // keeps "new" and the first 499 left: job1 to job501 without 7 and 300
  EXPECT_TRUE(store->Get("new"));
  EXPECT_FALSE(store->Get("job"));
  EXPECT_FALSE(store->Get("job10000"));
  for (int i = 0; i < 600; ++i) {
    const bool kept = i >= 1 && i <= 501 && i != 7 && i != 300;
    EXPECT_EQ(static_cast<bool>(store->Get("job" + std::to_string(i))), kept) << i;
  }
  EXPECT_FALSE(store->Get("job7"));  // its copy was last in the list
}

TEST(GalleryStoreTest, LoadsSixHundredItemsAndTheNextAddCutsTo500) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  {
    std::vector<GalleryItem> items;
    for (int i = 0; i < 600; ++i) items.push_back(item("job" + std::to_string(i), i % 3 != 0));
    writeText(path, json::encodeIndented(items).value());
  }
  auto store = NewStore(path, 500);
  EXPECT_EQ(store->Snapshot().size(), 600u);
  EXPECT_EQ(store->List("", 1000, 0).Total, 400);
  EXPECT_TRUE(store->Add(item("new")));
  const auto onDisk = decodeFile(path);
  ASSERT_EQ(onDisk.size(), 500u);
  EXPECT_EQ(onDisk[0].JobID, "new");
  EXPECT_EQ(onDisk[1].JobID, "job0");
  EXPECT_EQ(onDisk[499].JobID, "job498");
}

TEST(GalleryStoreTest, UnloadableFileIsKeptAsideBeforeTheFirstWrite) {
  const std::vector<std::string> bad = {
      "{not json",
      R"([{"jobId":"a"},{"jobId":7}])",  // one malformed item fails the whole file
      R"({"jobId":"a"})",
      "[] trailing",
      "",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    TempDir dir;
    const std::string path = dir.file("gallery.json");
    writeText(path, text);
    LogCapture log;
    auto store = NewStore(path, 500);
    EXPECT_TRUE(store->Snapshot().empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with(
                    "Warning: gallery file cannot be loaded, starting with an empty gallery: ") &&
                log.lines()[0].find(path) != std::string::npos)
        << log.lines()[0];
    EXPECT_EQ(readText(path), text);  // untouched until something is written

    EXPECT_TRUE(store->Add(item("fresh")));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("gallery.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0].string()), text);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1],
              "Warning: unreadable gallery file " + path + " kept aside as " + aside[0].string());
    ASSERT_EQ(decodeFile(path).size(), 1u);

    EXPECT_TRUE(store->Add(item("second")));  // only once
    EXPECT_EQ(log.lines().size(), 2u);
  }
}

TEST(GalleryStoreTest, UnreadablePathIsKeptAsideToo) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  fs::create_directory(path);  // exists, cannot be read as a file
  writeText(path + "/keep", "x");
  LogCapture log;
  auto store = NewStore(path, 500);
  EXPECT_TRUE(store->Add(item("a")));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("is a directory"), std::string::npos) << lines[0];
  EXPECT_EQ(decodeFile(path).size(), 1u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path())) kept |= fs::exists(e.path() / "keep");
  EXPECT_TRUE(kept);
}

TEST(GalleryStoreTest, FailedSaveDropsTheChangeAndARetrySucceeds) {
  TempDir dir;
  const std::string folder = dir.file("later");
  const std::string path = folder + "/gallery.json";
  const std::string cause = "create " + path + ".tmp: no such file or directory";
  const std::string warning =
      "Warning: failed to save gallery file " + path + ": " + cause + " (the changes were not kept)";
  LogCapture log;
  auto store = NewStore(path, 500);  // a missing file in a missing directory: just empty
  EXPECT_TRUE(log.lines().empty());

  const auto added = store->Add(item("a"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), cause);
  EXPECT_FALSE(store->Get("a"));  // memory holds what the file holds
  EXPECT_TRUE(store->Snapshot().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{warning});
  EXPECT_FALSE(fs::exists(folder));  // directories are not created

  fs::create_directory(folder);
  ASSERT_TRUE(store->Add(item("a")));  // the same change again
  ASSERT_TRUE(store->Add(item("b")));

  // The directory goes away under the store: a removal and a store-back fail and change nothing.
  fs::rename(folder, folder + "-away");
  const base::Result<bool> removed = store->Remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), cause);
  const base::Result<bool> updated = store->UpdateGenerations("b", {"g"}, {"https://m/b.webp"});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text(), cause);
  EXPECT_EQ(ids(store->Snapshot()), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(store->Get("b")->item.GenerationIDs.empty());
  EXPECT_EQ(log.lines().size(), 3u);
  // Changes that change nothing write nothing, so nothing can fail for them.
  EXPECT_TRUE(store->Add(item("a")));
  EXPECT_FALSE(store->Remove("zz").value());
  EXPECT_FALSE(store->UpdateGenerations("zz", {"g"}, {}).value());
  EXPECT_EQ(log.lines().size(), 3u);

  fs::rename(folder + "-away", folder);
  EXPECT_TRUE(store->Remove("a").value());
  EXPECT_TRUE(store->UpdateGenerations("b", {"g"}, {"https://m/b.webp"}).value());
  const auto onDisk = decodeFile(path);
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(json::encode(onDisk[0]).value(), store->Get("b")->json);
  EXPECT_EQ(onDisk[0].GenerationIDs, std::vector<std::string>{"g"});
}

// The first write is held at the temporary file's place, a FIFO, while more changes queue up;
// they then go out in one write, which fails, and each of them fails with it.
TEST(GalleryStoreTest, ChangesSharingAWriteShareItsFailure) {
  TempDir dir;
  const std::string folder = dir.file("g"), moved = dir.file("moved");
  fs::create_directory(folder);
  const std::string path = folder + "/gallery.json";
  auto store = NewStore(path, 500);
  // Larger than a pipe holds, so the first write stays blocked in the FIFO until it is drained,
  // which happens only after the directory is gone.
  GalleryItem seed = item("seed");
  seed.Prompt.assign(256 * 1024, 'p');
  ASSERT_TRUE(store->Add(seed));
  const std::string saved = readText(path);
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  LogCapture log;
  const auto waitUnanswered = [&](std::size_t n) {
    while (store->Unanswered() != n) std::this_thread::yield();
  };

  base::Result<gallery::Store::Added> first, addB1, addB2;
  base::Result<bool> removed;
  std::thread writer([&] { first = store->Add(item("x")); });  // waits in the FIFO's open
  waitUnanswered(1);
  std::vector<std::thread> queued;
  queued.emplace_back([&] { addB1 = store->Add(item("b")); });
  queued.emplace_back([&] { addB2 = store->Add(item("b")); });  // idle only behind the other add
  queued.emplace_back([&] { removed = store->Remove("seed"); });
  waitUnanswered(4);

  // Opening the FIFO returns once the first write has opened it too; that write then blocks on
  // the full pipe while the directory is taken away, and is let through. It fails, as a FIFO cannot be
  // synced, and the next write finds no directory.
  {
    std::ifstream fifo(path + ".tmp", std::ios::binary);
    fs::rename(folder, moved);
    const std::string drained{std::istreambuf_iterator<char>(fifo), std::istreambuf_iterator<char>()};
    EXPECT_NE(drained.find(R"("jobId": "x")"), std::string::npos) << drained;
  }
  writer.join();
  for (auto& t : queued) t.join();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "sync " + path + ".tmp: invalid argument");
  const std::string gone = "create " + path + ".tmp: no such file or directory";
  ASSERT_FALSE(addB1);
  ASSERT_FALSE(addB2);
  ASSERT_FALSE(removed);
  EXPECT_EQ(addB1.error().text(), gone);
  EXPECT_EQ(addB2.error().text(), gone);
  EXPECT_EQ(removed.error().text(), gone);
  // One warning per write: the first, the batch of three, and the add of "b" that changed
  // nothing only because of the other one, tried once more on its own.
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(ids(store->Snapshot()), std::vector<std::string>{"seed"});

  fs::remove(moved + "/gallery.json.tmp");
  fs::rename(moved, folder);
  EXPECT_EQ(readText(path), saved);
  ASSERT_TRUE(store->Add(item("b")));
  const auto onDisk = decodeFile(path);
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(onDisk[0].JobID, "b");
}

TEST(GalleryStoreTest, MemoryOnlyStoreWritesNothing) {
  LogCapture log;
  auto store = NewStore("", 500);
  EXPECT_TRUE(store->Add(item("a")));
  EXPECT_TRUE(store->Remove("a").value());
  EXPECT_TRUE(log.lines().empty());
}

// Many threads change and read the gallery at once. Every change must be in the final file,
// which must equal the final list; readers must always see whole, consistent pages.
TEST(GalleryStoreTest, ConcurrentChangesAndReads) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  auto store = NewStore(path, 500);
  constexpr int kWriters = 4, kPerWriter = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> readerFaults{0}, writeFaults{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto page = store->List("", 10, 0);
        if (static_cast<std::int64_t>(page.Items.size()) != std::min<std::int64_t>(page.Total, 10))
          ++readerFaults;
        for (const auto& ref : page.Items) {
          if (!ref->item.IsPublic || ref->json.empty()) ++readerFaults;
        }
        store->ListByWallet("0xW1", 0);
        store->Get("w1-3");
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // leave the cores to the writers
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string prefix = "w" + std::to_string(w) + "-";
      for (int i = 0; i < kPerWriter; ++i) {
        if (!store->Add(item(prefix + std::to_string(i), i % 2 == 0, "image", "0xw" + std::to_string(w), 0)))
          ++writeFaults;
        if (i % 4 == 3 && store->Remove(prefix + std::to_string(i - 1)) != true) ++writeFaults;
        if (i % 5 == 4 && store->UpdateGenerations(prefix + std::to_string(i), {"g"}, {"u"}) != true)
          ++writeFaults;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(readerFaults.load(), 0);
  EXPECT_EQ(writeFaults.load(), 0);
  const auto final = store->Snapshot();
  EXPECT_EQ(final.size(), static_cast<std::size_t>(kWriters * (kPerWriter - kPerWriter / 4)));
  const auto onDisk = decodeFile(path);
  ASSERT_EQ(onDisk.size(), final.size());
  for (std::size_t i = 0; i < final.size(); ++i) EXPECT_EQ(json::encode(onDisk[i]).value(), final[i]->json);
  for (int w = 0; w < kWriters; ++w) {
    const auto mine = store->ListByWallet("0xW" + std::to_string(w), 0);
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(kPerWriter - kPerWriter / 4));
    // Each writer's items appear newest first.
    for (std::size_t i = 1; i < mine.size(); ++i)
      EXPECT_GE(mine[i - 1]->item.CreatedAt, mine[i]->item.CreatedAt);
  }
  EXPECT_EQ(store->Get("w0-4")->item.GenerationIDs, std::vector<std::string>{"g"});
}

TEST(GalleryStoreTest, SymbolicLinkToTheFileStaysALink) {
  TempDir dir;
  fs::create_directory(dir.file("real"));
  const std::string target = dir.file("real/gallery.json");
  const std::string link = dir.file("gallery.json");
  writeText(target, "[]");
  fs::create_symlink(target, link);
  auto store = NewStore(link, 500);
  EXPECT_TRUE(store->Add(item("a")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(decodeFile(target).size(), 1u);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

// A save cut short by a stopped process leaves its temporary file; the next start removes it
// and nothing else: not the gallery file, not a gallery path that merely bears the name.
TEST(GalleryStoreTest, StartUpRemovesAStaleTemporaryFileOnly) {
  TempDir dir;
  const std::string path = dir.file("gallery.json");
  writeText(path, "[]");
  writeText(path + ".tmp", "[{\"jobId\": \"half");
  {
    LogCapture log;
    auto store = NewStore(path, 500);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(readText(path), "[]");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Removed stale temporary gallery file " + path + ".tmp"});
  }
  // No gallery file yet: the leftover goes as well.
  const std::string fresh = dir.file("fresh.json");
  writeText(fresh + ".tmp", "[");
  NewStore(fresh, 500);
  EXPECT_FALSE(fs::exists(fresh + ".tmp"));
  // A gallery file named like a temporary file of another, and a directory of that name, stay.
  const std::string named = dir.file("other.json.tmp");
  writeText(named, "[]");
  fs::create_directory(dir.file("dir.json.tmp"));
  NewStore(named, 500);
  NewStore(dir.file("dir.json"), 500);
  EXPECT_EQ(readText(named), "[]");
  EXPECT_TRUE(fs::is_directory(dir.file("dir.json.tmp")));
}
