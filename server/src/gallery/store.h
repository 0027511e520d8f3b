#pragma once
// The public gallery: one ordered list of finished works, newest first, kept in memory and
// written whole to one JSON file after every change.
//
// Durability: the file is replaced atomically (temporary file beside it, fsync, rename, fsync of
// the directory), so a crash, kill or full disk leaves either the old or the new complete file.
// A change returns only once a write covering it has finished; concurrent changes share one
// write (group commit). A failed write is logged as a warning; the change stays in memory and
// the next change writes the whole list again. A file that exists but cannot be loaded is moved
// aside (gallery.json.corrupt-<time>) before anything is written in its place.
//
// Concurrency: the list is an immutable snapshot behind one reader-writer lock. Readers hold the
// shared lock only to take the snapshot; writers hold it exclusively only to swap in a new one.
// Nobody holds it while the file is encoded or written, so readers never wait on the disk.
// Items are immutable once stored and are handed out as shared pointers to const. Each
// snapshot carries a small hash index of job ids, so lookups by id do not scan the list.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

void writeJson(base::json::Writer& w, const GalleryItem& item);
base::Status readJson(const base::json::Node& n, GalleryItem& item);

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
void writeJson(base::json::Writer& w, const StoredItem& item);

// One page of the public gallery.
struct ListResult {
  std::vector<ItemRef> Items;
  std::int64_t Total = 0;
  bool HasMore = false;
  std::int64_t NextOffset = 0;
};

void writeJson(base::json::Writer& w, const ListResult& page);

class Store {
 public:
  // Callers use NewStore; the constructor only records the settings.
  Store(std::string filePath, std::int64_t maxItems);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds the item at the front unless its job id is present; stamps CreatedAt when it is 0 and
  // drops the oldest items beyond maxItems. Returns once the change is on disk (or its write
  // failed and was logged).
  void Add(GalleryItem item);

  // Public items whose type matches (empty or "all": any type), paged. A limit of 0 or less
  // pages by 25; a negative offset counts as 0.
  ListResult List(std::string_view typeFilter, std::int64_t limit, std::int64_t offset) const;

  // Items whose wallet equals the given one after lower-casing both; at most `limit` of them
  // (0 or less: no limit). An empty address gives no items.
  std::vector<ItemRef> ListByWallet(std::string_view walletAddress, std::int64_t limit) const;

  // The first item with exactly this job id, or null.
  ItemRef Get(std::string_view jobID) const;

  // Removes the first item with this job id; false when there is none.
  bool Remove(std::string_view jobID);

  // Replaces the first matching item's generation ids and media links; false when there is none.
  bool UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                         std::vector<std::string> mediaURLs);

  // The whole list, newest first (for tests and tools).
  std::vector<ItemRef> Snapshot() const;

 private:
  friend std::shared_ptr<Store> NewStore(std::string filePath, std::int64_t maxItems);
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

  void load();
  void removeStaleTemporaryFile() const;
  // Makes the change numbered `version` durable: writes the newest snapshot unless a write
  // that started after the change has already finished.
  void save(std::uint64_t version);
  base::Status writeFile(const List_& items);
  base::Status setAsideUnreadableFile();

  ListPtr snapshot() const;
  // Installs `next` under the exclusive lock (held by the caller) and returns its version.
  std::uint64_t publish(List_ next);

  const std::string filePath_;
  const std::int64_t maxItems_;

  mutable std::shared_mutex mu_;  // guards items_ and version_
  ListPtr items_;
  std::uint64_t version_ = 0;

  std::mutex saveMu_;  // guards the fields below; never held together with mu_ exclusively
  std::condition_variable saveDone_;
  bool writing_ = false;
  std::uint64_t savedVersion_ = 0;  // newest version whose write has finished (well or not)
  bool unreadableFile_ = false;     // the file on disk could not be loaded and is still in place
};

// Makes a store for the gallery file at `filePath` (empty: memory only) holding at most
// `maxItems` items after an Add, and loads the file. Never fails: a missing file is an empty
// gallery; an unreadable or undecodable one is logged, left in place until the first change
// moves it aside, and the gallery starts empty.
std::shared_ptr<Store> NewStore(std::string filePath, std::int64_t maxItems);

}  // namespace gallery
