#include "gallery/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace gallery {

namespace {

constexpr std::int64_t kDefaultPageSize = 25;

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string systemError(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + base::errnoText(err);
}

// Writes all of `data`, retrying short writes and interrupted calls.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

base::Status syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(systemError("open directory", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return base::fail(systemError("sync directory", dir, err));
  return {};
}

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// "20250307-140509", local time, for the name of a file kept aside.
std::string fileTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The path with symbolic links resolved when it is one (and its target exists), else as given.
std::string resolvedPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

std::size_t jobHash(std::string_view jobID) {
  return std::hash<std::string_view>{}(jobID);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

StoredItem::StoredItem(GalleryItem i)
    : item(std::move(i)),
      walletKey(base::text::toLower(item.WalletAddress)),
      jobHash(gallery::jobHash(item.JobID)) {
  // An item holds only texts, flags and integers, so encoding cannot fail.
  json = json::encode(item).value_or("");
}

void writeJson(json::Writer& w, const StoredItem& item) {
  w.raw(item.json);
}

// ---------------------------------------------------------------------------------------------
// Job id index

// At most half full, so probes stay short.
Store::JobIndex::JobIndex(const List_& items) {
  std::size_t size = 16;
  while (size < items.size() * 2) size *= 2;
  slots_.assign(size, 0);
  mask_ = size - 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const StoredItem& it = *items[i];
    std::size_t at = it.jobHash & mask_;
    bool duplicate = false;
    for (; slots_[at] != 0; at = (at + 1) & mask_) {
      const StoredItem& other = *items[slots_[at] - 1];
      if (other.jobHash == it.jobHash && other.item.JobID == it.item.JobID) {
        duplicate = true;  // a later copy of a job id; lookups find the first
        break;
      }
    }
    if (!duplicate) slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t Store::JobIndex::find(const List_& items, std::string_view jobID) const {
  const std::size_t hash = jobHash(jobID);
  for (std::size_t at = hash & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
    const std::size_t i = slots_[at] - 1;
    if (items[i]->jobHash == hash && items[i]->item.JobID == jobID) return i;
  }
  return items.size();
}

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(std::string filePath, std::int64_t maxItems, std::int64_t maxPerWallet)
    : filePath_(std::move(filePath)),
      maxItems_(std::max<std::int64_t>(maxItems, 0)),
      maxPerWallet_(std::max<std::int64_t>(maxPerWallet, 0)),
      items_(std::make_shared<const Listing>(List_())) {}

std::shared_ptr<Store> NewStore(std::string filePath, std::int64_t maxItems, std::int64_t maxPerWallet) {
  auto store = std::make_shared<Store>(std::move(filePath), maxItems, maxPerWallet);
  store->load();
  return store;
}

Store::ListPtr Store::snapshot() const {
  std::shared_lock lock(mu_);
  return items_;
}

std::vector<ItemRef> Store::Snapshot() const {
  return snapshot()->items;
}

void Store::Replace(std::vector<ItemRef> items) {
  auto next = std::make_shared<const Listing>(std::move(items));
  std::unique_lock lock(mu_);
  items_ = std::move(next);
}

std::size_t Store::Unanswered() const {
  std::lock_guard lock(commitMu_);
  return unanswered_;
}

base::Result<Store::Added> Store::Add(GalleryItem item) {
  if (item.CreatedAt == 0) item.CreatedAt = nowMillis();
  // Encoded before queuing; a duplicate just wastes the work.
  Change change{.kind = Change::Kind::Add, .added = std::make_shared<const StoredItem>(std::move(item))};
  auto outcome = commit(change);
  if (!outcome) return base::fail(std::move(outcome.error()));
  return change.shareFull ? Added::ShareFull : Added::Stored;
}

ListResult Store::List(std::string_view typeFilter, std::int64_t limit, std::int64_t offset) const {
  const ListPtr listing = snapshot();
  const List_& items = listing->items;
  if (limit <= 0) limit = kDefaultPageSize;
  if (offset < 0) offset = 0;
  const bool anyType = typeFilter.empty() || typeFilter == "all";
  ListResult page;
  std::int64_t kept = 0;
  for (const ItemRef& ref : items) {
    if (!ref->item.IsPublic || (!anyType && ref->item.Type != typeFilter)) continue;
    if (kept >= offset && kept - offset < limit) page.Items.push_back(ref);
    ++kept;
  }
  settlePage(page, kept, offset, limit);
  return page;
}

void settlePage(ListResult& page, std::int64_t total, std::int64_t offset, std::int64_t limit) {
  page.Total = total;
  if (offset >= total) {
    page.Items.clear();
    page.NextOffset = offset;
    return;
  }
  const std::int64_t end = limit >= total - offset ? total : offset + limit;
  page.HasMore = end < total;
  page.NextOffset = end;
}

std::vector<ItemRef> Store::ListByWallet(std::string_view walletAddress, std::int64_t limit) const {
  std::vector<ItemRef> found;
  if (walletAddress.empty()) return found;
  const std::string wanted = base::text::toLower(walletAddress);
  const ListPtr listing = snapshot();
  for (const ItemRef& ref : listing->items) {
    if (limit > 0 && static_cast<std::int64_t>(found.size()) >= limit) break;
    if (ref->walletKey == wanted) found.push_back(ref);
  }
  return found;
}

ItemRef Store::Get(std::string_view jobID) const {
  const ListPtr listing = snapshot();
  const std::size_t i = listing->find(jobID);
  return i == listing->items.size() ? nullptr : listing->items[i];
}

base::Result<bool> Store::Remove(std::string_view jobID) {
  Change change{.kind = Change::Kind::Remove, .jobID = jobID};
  return commit(change);
}

std::vector<std::string> boundedList(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& entry) { return entry.size() > kMaxListEntryBytes; });
  if (list.size() > kMaxListEntries) list.resize(kMaxListEntries);
  return list;
}

base::Result<bool> Store::UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                            std::vector<std::string> mediaURLs) {
  generationIDs = boundedList(std::move(generationIDs));
  mediaURLs = boundedList(std::move(mediaURLs));
  // The same lists again (the media endpoint stores back on every call): nothing to write.
  if (const ItemRef current = Get(jobID);
      current && current->item.GenerationIDs == generationIDs && current->item.MediaURLs == mediaURLs) {
    return true;
  }
  Change change{.kind = Change::Kind::Update,
                .jobID = jobID,
                .generationIDs = std::move(generationIDs),
                .mediaURLs = std::move(mediaURLs)};
  return commit(change);
}

// ---------------------------------------------------------------------------------------------
// Group commit

namespace {

// The position of the first item with this job id, or items.size(). A batch changes a copy of
// the list that has no index; batches are short and the list small, so a scan serves.
std::size_t position(const std::vector<ItemRef>& items, std::string_view jobID) {
  const std::size_t hash = jobHash(jobID);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]->jobHash == hash && items[i]->item.JobID == jobID) return i;
  }
  return items.size();
}

}  // namespace

bool Store::apply(List_& items, Change& change) const {
  if (change.kind == Change::Kind::Add) {
    change.shareFull = false;
    if (position(items, change.added->item.JobID) != items.size()) return false;
    // Counted on the list as this batch has made it so far, so that publishes of one wallet
    // that arrive together cannot pass the share between them.
    if (maxPerWallet_ > 0) {
      const std::string& key = change.added->walletKey;
      const auto held =
          std::count_if(items.begin(), items.end(), [&](const ItemRef& r) { return r->walletKey == key; });
      if (held >= maxPerWallet_) {
        change.shareFull = true;
        return false;
      }
    }
    if (maxItems_ <= 0) {
      items.clear();  // nothing may stay, the new item included
      return true;
    }
    items.insert(items.begin(), change.added);
    if (items.size() > static_cast<std::size_t>(maxItems_)) items.resize(static_cast<std::size_t>(maxItems_));
    return true;
  }
  const std::size_t at = position(items, change.jobID);
  if (at == items.size()) return false;
  if (change.kind == Change::Kind::Remove) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  GalleryItem updated = items[at]->item;
  updated.GenerationIDs = std::move(change.generationIDs);
  updated.MediaURLs = std::move(change.mediaURLs);
  items[at] = std::make_shared<const StoredItem>(std::move(updated));
  return true;
}

base::Status Store::writeBatch(const std::vector<Change*>& batch, std::vector<Effect>& effects) {
  // Only the thread writing replaces items_, so the saved list cannot move under this one.
  const ListPtr saved = snapshot();
  List_ next = saved->items;
  bool any = false;
  effects.assign(batch.size(), Effect::Nothing);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Change& c = *batch[i];
    if (apply(next, c)) {
      effects[i] = Effect::Changed;
      any = true;
      continue;
    }
    // Would it have done something on the saved list? Then only a change before it in this
    // batch made it idle (an add of the same job, say), and it must not outlive that change.
    const std::string_view id = c.kind == Change::Kind::Add ? std::string_view(c.added->item.JobID) : c.jobID;
    const bool present = saved->find(id) != saved->items.size();
    if (present != (c.kind == Change::Kind::Add)) effects[i] = Effect::NothingYet;
  }
  if (!any) return {};  // nothing to write: a duplicate add, an id that is not there

  if (!filePath_.empty()) {
    base::Status written = unreadableFile_ ? setAsideUnreadableFile() : base::Status{};
    if (written) written = writeFile(next);
    lastSaveOk_.store(written.has_value(), std::memory_order_relaxed);
    lastSaveMillis_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count(),
                          std::memory_order_relaxed);
    if (!written) {
      base::log::line("Warning: failed to save gallery file " + filePath_ + ": " + written.error().text() +
                      " (the changes were not kept)");
      return written;
    }
  }
  auto listing = std::make_shared<const Listing>(std::move(next));
  std::unique_lock lock(mu_);
  items_ = std::move(listing);
  return {};
}

base::Result<bool> Store::commit(Change& change) {
  std::unique_lock lock(commitMu_);
  pending_.push_back(&change);
  ++unanswered_;
  while (!change.done) {
    if (writing_) {
      commitDone_.wait(lock);
      continue;
    }
    // No write in progress: this thread writes for everything queued so far.
    writing_ = true;
    std::vector<Change*> batch;
    batch.swap(pending_);
    lock.unlock();
    std::vector<Effect> effects;
    base::Status written;
    try {
      written = writeBatch(batch, effects);
    } catch (const std::exception& e) {
      // Out of memory while building the new list: every change of the batch fails, as with a
      // failed write, and the store stays usable instead of waiting on a writer that is gone.
      written = base::fail(e.what());
      effects.clear();
    }
    lock.lock();
    // Walked backwards so that the changes put back keep their order at the front.
    for (std::size_t i = batch.size(); i-- > 0;) {
      Change& c = *batch[i];
      const Effect effect = i < effects.size() ? effects[i] : Effect::Changed;
      if (effect == Effect::NothingYet && !written) {
        pending_.insert(pending_.begin(), &c);  // tried again on the saved list, first in the next batch
        continue;
      }
      if (effect == Effect::Changed && !written) {
        c.outcome = base::unexpected(written.error());
      } else {
        c.outcome = effect == Effect::Changed;
      }
      c.done = true;
      --unanswered_;
    }
    writing_ = false;
    commitDone_.notify_all();
  }
  return std::move(change.outcome);
}

// ---------------------------------------------------------------------------------------------
// The file

void Store::load() {
  if (filePath_.empty()) return;
  removeStaleTemporaryFile();
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;  // no gallery yet

  base::Status loaded;
  auto data = base::readFile(filePath_);
  std::vector<GalleryItem> decoded;
  if (!data) {
    loaded = base::fail(data.error());
  } else if (auto st2 = json::decode(*data, decoded, json::Ending::OnlyBlanks); !st2) {
    loaded = base::fail("decode " + filePath_ + ": " + st2.error().text());
  }
  if (!loaded) {
    // Nothing is half-loaded. The file stays where it is until the first change moves it aside,
    // so an operator who repairs it before then loses nothing.
    unreadableFile_ = true;
    base::log::line("Warning: gallery file cannot be loaded, starting with an empty gallery: " +
                    loaded.error().text());
    return;
  }
  List_ items;
  items.reserve(decoded.size());
  for (GalleryItem& item : decoded) items.push_back(std::make_shared<const StoredItem>(std::move(item)));
  items_ = std::make_shared<const Listing>(std::move(items));
}

std::size_t Store::Size() const {
  return snapshot()->items.size();
}

Store::SaveOutcome Store::LastSave() const {
  return {lastSaveMillis_.load(std::memory_order_relaxed), lastSaveOk_.load(std::memory_order_relaxed)};
}

// A process stopped in the middle of a save leaves its temporary file behind; nobody else writes
// it, so it goes. Only a regular file of exactly that name is removed, never the gallery file
// (even when the gallery path happens to be named like it) and never what a link points to.
void Store::removeStaleTemporaryFile() const {
  const std::string tmp = resolvedPath(filePath_) + ".tmp";
  if (tmp == filePath_) return;
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(tmp.c_str()) == 0) base::log::line("Removed stale temporary gallery file " + tmp);
}

base::Status Store::setAsideUnreadableFile() {
  const std::string stem = filePath_ + ".corrupt-" + fileTimestamp();
  std::string aside = stem;
  for (int n = 1; pathExists(aside); ++n) aside = stem + "-" + std::to_string(n);
  if (::rename(filePath_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return base::fail("keep unreadable file aside: rename " + filePath_ + " " + aside + ": " +
                        base::errnoText(err));
    }
    // Gone meanwhile: there is nothing left to protect.
  } else {
    base::log::line("Warning: unreadable gallery file " + filePath_ + " kept aside as " + aside);
  }
  unreadableFile_ = false;
  return {};
}

// Replaces the file atomically: temporary file in the same directory, fsync, rename, fsync of
// the directory. Readers of the path see either the old or the new complete content.
base::Status Store::writeFile(const List_& items) {
  std::string content;
  {
    std::size_t size = 4;
    for (const ItemRef& ref : items) size += ref->json.size() * 5 / 4 + 64;
    content.reserve(size);
    json::Writer w(content, json::Writer::Style::Indented);
    w.beginArray();
    for (const ItemRef& ref : items) w.raw(ref->json);
    w.endArray();
  }

  // A gallery path that is a symbolic link keeps pointing at the file it names: the file it
  // leads to is the one replaced.
  const std::string target = resolvedPath(filePath_);
  // Keep the mode of the file being replaced; a new file gets 0644 (less the umask).
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;

  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(systemError("create", tmp, errno));
  auto failWith = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(systemError(what, tmp, err));
  };
  if (replacing) ::fchmod(fd, old.st_mode & 07777);
  if (!writeAll(fd, content)) return failWith("write", errno);
  if (::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(systemError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::fail("rename " + tmp + " " + target + ": " + base::errnoText(err));
  }
  return syncDirectory(directoryOf(target));
}

}  // namespace gallery
