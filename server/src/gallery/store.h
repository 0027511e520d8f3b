#pragma once
// The public gallery: one ordered list of finished works, newest first, kept in memory and
// written whole to one JSON file after every change.
//
// Durability: the file is replaced atomically (temporary file beside it, fsync, rename, fsync of
// the directory), so a crash, kill or full disk leaves either the old or the new complete file.
// A change returns only once a write covering it has finished, and readers see it only from
// then on: memory always holds what the file holds. Concurrent changes share one write (group
// commit) and share its fate. A failed write is logged as a warning and its changes are
// dropped, so the caller is told and may retry; the next write carries the whole list again. A
// file that exists but cannot be loaded is moved aside (gallery.json.corrupt-<time>) before
// anything is written in its place.
//
// Concurrency: the list is an immutable snapshot behind one reader-writer lock. Readers hold the
// shared lock only to take the snapshot; the one thread writing holds it exclusively only to
// swap in the new snapshot once the file is written, so readers never wait on the disk. Changes
// queue up while a write is in progress and the next write applies them all, in order, to the
// saved list. Items are immutable once stored and are handed out as shared pointers to const.
// Each snapshot carries a small hash index of job ids, so lookups by id do not scan the list.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace gallery {

// One gallery entry; the same keys serve the gallery file and the API.
struct GalleryItem {
  std::string JobID;
  std::string ModelID;
  std::string ModelName;
  std::string Prompt;
  std::string NegativePrompt;
  std::string Type;
  bool IsNSFW = false;
  bool IsPublic = false;
  std::string WalletAddress;
  std::int64_t CreatedAt = 0;  // milliseconds since the Unix epoch
  std::vector<std::string> GenerationIDs;
  std::vector<std::string> MediaURLs;
};

// How large a gallery item may be, so that pages and the file stay small whatever clients send:
// ids and names of at most 256 bytes, prompts of at most 4 KiB (far above what a job sends),
// type and wallet address of at most 128 bytes, and at most 64 generation ids and links of at
// most 4 KiB each.
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxPromptBytes = 4096;
inline constexpr std::size_t kMaxShortFieldBytes = 128;
inline constexpr std::size_t kMaxListEntries = 64;
inline constexpr std::size_t kMaxListEntryBytes = 4096;

// The first at most kMaxListEntries entries of `list` that fit kMaxListEntryBytes (a longer
// entry, cut, would be a broken id or link, so it is left out).
std::vector<std::string> boundedList(std::vector<std::string> list);

// The JSON form, shared by the gallery file and the API.
constexpr auto jsonFields(json::For<GalleryItem>) {
  using json::field;
  using json::omitEmpty;
  using I = GalleryItem;
  return json::fields("GalleryItem", field("jobId", &I::JobID), field("modelId", &I::ModelID),
                      field("modelName", &I::ModelName), field("prompt", &I::Prompt),
                      omitEmpty("negativePrompt", &I::NegativePrompt), field("type", &I::Type),
                      field("isNsfw", &I::IsNSFW), field("isPublic", &I::IsPublic),
                      omitEmpty("walletAddress", &I::WalletAddress), field("createdAt", &I::CreatedAt),
                      omitEmpty("generationIds", &I::GenerationIDs), omitEmpty("mediaUrls", &I::MediaURLs));
}

// An item as the store holds it: never changed once made, with its compact JSON encoded once so
// that pages and the file are written by concatenation.
struct StoredItem {
  explicit StoredItem(GalleryItem item);
  GalleryItem item;
  std::string json;       // compact form of `item`
  std::string walletKey;  // lower-cased WalletAddress, for ListByWallet
  std::size_t jobHash;    // hash of item.JobID, for the job id index
};
using ItemRef = std::shared_ptr<const StoredItem>;

// Written from the cached JSON.
void writeJson(json::Writer& w, const StoredItem& item);

// One page of the public gallery.
struct ListResult {
  std::vector<ItemRef> Items;
  std::int64_t Total = 0;
  bool HasMore = false;
  std::int64_t NextOffset = 0;
};

constexpr auto jsonFields(json::For<ListResult>) {
  using json::field;
  return json::fields("ListResult", field("items", &ListResult::Items), field("total", &ListResult::Total),
                      field("hasMore", &ListResult::HasMore), field("nextOffset", &ListResult::NextOffset));
}

// Completes a page once `total` items passed the filter (both stores page alike): an offset past
// the end gives an empty page whose nextOffset stays at it; otherwise hasMore and nextOffset follow
// the page's last item.
void settlePage(ListResult& page, std::int64_t total, std::int64_t offset, std::int64_t limit);

class Store {
 public:
  // Callers use NewStore; the constructor only records the settings.
  Store(std::string filePath, std::int64_t maxItems, std::int64_t maxPerWallet = 0);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The changes below return once they are on disk. When the gallery file cannot be written
  // they fail with the cause, and the change is not kept: the gallery stays as it was.

  // Adds the item at the front unless its job id is present (then nothing changes and the
  // answer is success); stamps CreatedAt when it is 0 and drops the oldest items beyond maxItems.
  // With a share per wallet, an item whose wallet (letter case aside; items without a wallet
  // count as one owner) already holds that many items is refused and nothing changes.
  enum class Added { Stored, ShareFull };
  base::Result<Added> Add(GalleryItem item);

  // Public items whose type matches (empty or "all": any type), paged. A limit of 0 or less
  // pages by 25; a negative offset counts as 0.
  ListResult List(std::string_view typeFilter, std::int64_t limit, std::int64_t offset) const;

  // Items whose wallet equals the given one after lower-casing both; at most `limit` of them
  // (0 or less: no limit). An empty address gives no items.
  std::vector<ItemRef> ListByWallet(std::string_view walletAddress, std::int64_t limit) const;

  // The first item with exactly this job id, or null.
  ItemRef Get(std::string_view jobID) const;

  // Removes the first item with this job id; false when there is none.
  base::Result<bool> Remove(std::string_view jobID);

  // Replaces the first matching item's generation ids and media links; false when there is none.
  base::Result<bool> UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                       std::vector<std::string> mediaURLs);

  // The whole list, newest first (for tests and tools).
  std::vector<ItemRef> Snapshot() const;

  // For monitoring: the number of items, and when the last write of the file ended (Unix
  // milliseconds, 0 before the first) and whether it succeeded.
  std::size_t Size() const;
  struct SaveOutcome {
    std::int64_t finishedAtMillis = 0;
    bool ok = false;
  };
  SaveOutcome LastSave() const;

  // Installs `items` (newest first) as the whole gallery, as they are: no cap, no write. Only
  // for a memory-only store that takes no changes of its own and mirrors a gallery kept
  // elsewhere.
  void Replace(std::vector<ItemRef> items);

  // Changes not answered yet: queued, or in the write in progress (for tests and tools).
  std::size_t Unanswered() const;

 private:
  friend std::shared_ptr<Store> NewStore(std::string filePath, std::int64_t maxItems,
                                         std::int64_t maxPerWallet);
  using List_ = std::vector<ItemRef>;

  // Where the first item of each job id stands in a list: open addressing over positions,
  // keyed by the items' cached hashes.
  class JobIndex {
   public:
    explicit JobIndex(const List_& items);
    // The position of the first item with this job id, or items.size().
    std::size_t find(const List_& items, std::string_view jobID) const;

   private:
    std::vector<std::uint32_t> slots_;  // 0: empty; else position + 1
    std::size_t mask_ = 0;
  };

  // One state of the gallery: the list and its index, never changed once published.
  struct Listing {
    explicit Listing(List_ list) : items(std::move(list)), index(items) {}
    std::size_t find(std::string_view jobID) const { return index.find(items, jobID); }
    List_ items;
    JobIndex index;
  };
  using ListPtr = std::shared_ptr<const Listing>;

  // One queued change and, once the write carrying it has ended, what came of it.
  struct Change {
    enum class Kind { Add, Remove, Update };
    Kind kind = Kind::Add;
    ItemRef added{};                                        // Add
    std::string_view jobID{};                               // Remove, Update
    std::vector<std::string> generationIDs{}, mediaURLs{};  // Update
    bool done = false;
    bool shareFull = false;        // Add: refused, the wallet holds its share
    base::Result<bool> outcome{};  // true: the list changed
  };

  void load();
  void removeStaleTemporaryFile() const;
  // Queues the change and returns once a write carrying it has ended. Whoever finds no write
  // in progress writes for everyone queued.
  base::Result<bool> commit(Change& change);
  // What a change of a batch did to the list: altered it; nothing, as it would on the saved
  // list too; or nothing only because of an earlier change of the same batch.
  enum class Effect { Changed, Nothing, NothingYet };
  // Applies the batch to the saved list, writes the result and makes it the saved list. The
  // error is the write's, which every change that altered the list shares.
  base::Status writeBatch(const std::vector<Change*>& batch, std::vector<Effect>& effects);
  bool apply(List_& items, Change& change) const;
  base::Status writeFile(const List_& items);
  base::Status setAsideUnreadableFile();

  ListPtr snapshot() const;

  const std::string filePath_;
  const std::int64_t maxItems_;
  const std::int64_t maxPerWallet_;  // 0: no share per wallet

  mutable std::shared_mutex mu_;  // guards items_
  ListPtr items_;                 // the saved list; replaced only by the thread writing

  mutable std::mutex commitMu_;  // guards the fields below; never held together with mu_ exclusively
  std::condition_variable commitDone_;
  std::vector<Change*> pending_;  // changes waiting for the next write, in order of arrival
  bool writing_ = false;          // a thread is applying and writing a batch
  std::size_t unanswered_ = 0;    // changes queued or being written

  // Touched only by the thread writing.
  bool unreadableFile_ = false;  // the file on disk could not be loaded and is still in place

  // The last write's end and result, read by monitoring without a lock.
  std::atomic<std::int64_t> lastSaveMillis_{0};
  std::atomic<bool> lastSaveOk_{false};
};

// Makes a store for the gallery file at `filePath` (empty: memory only) holding at most
// `maxItems` items after an Add and at most `maxPerWallet` items of one wallet (0: no such
// share), and loads the file. Never fails: a missing file is an empty gallery; an unreadable or
// undecodable one is logged, left in place until the first change moves it aside, and the
// gallery starts empty.
std::shared_ptr<Store> NewStore(std::string filePath, std::int64_t maxItems, std::int64_t maxPerWallet = 0);

}  // namespace gallery
