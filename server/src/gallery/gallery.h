#pragma once
// The gallery as the handlers see it, whichever store keeps it: the JSON file of one process
// (the default) or a PostgreSQL database that several replicas share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gallery/store.h"

namespace gallery {

// How a change ended. Only Ok and NotFound mean the gallery holds what the caller asked for.
enum class WriteResult {
  Ok,           // done and durable (a duplicate job id on Add is also Ok: nothing to do)
  NotFound,     // no item with that job id
  NotSaved,     // the store could not make the change durable; the change is not kept
  Unavailable,  // the storage cannot be reached at the moment; nothing changed
  ShareFull,    // Add: the item's wallet already holds its share of the gallery; nothing changed
};

class Gallery {
 public:
  virtual ~Gallery() = default;

  // Adds the item at the front unless its job id is present; stamps CreatedAt when it is 0 and
  // drops the oldest items beyond the cap. Returns once the change is durable.
  virtual WriteResult Add(GalleryItem item) = 0;
  // Removes the item with this job id.
  virtual WriteResult Remove(std::string_view jobID) = 0;
  // Replaces the item's generation ids and media links.
  virtual WriteResult UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                        std::vector<std::string> mediaURLs) = 0;

  // Reads, with the same rules as the file store. They fail only when the storage must be
  // asked and cannot be reached.
  virtual base::Result<ListResult> List(std::string_view typeFilter, std::int64_t limit,
                                        std::int64_t offset) const = 0;
  virtual base::Result<std::vector<ItemRef>> ListByWallet(std::string_view walletAddress,
                                                          std::int64_t limit) const = 0;
  // Null when there is no such item.
  virtual base::Result<ItemRef> Get(std::string_view jobID) const = 0;

  // True when reads may wait on the network (they must then run where blocking is allowed).
  virtual bool ReadsBlock() const = 0;
  // True when the storage can take changes now. May ask the storage: call it where blocking is
  // allowed.
  virtual bool Ready() const = 0;

  // For monitoring, answered without asking the storage: the number of items (nullopt when this
  // replica does not hold the gallery), and how the last write of this process ended.
  virtual std::optional<std::int64_t> Size() const = 0;
  virtual Store::SaveOutcome LastSave() const = 0;
};

// The file store behind the interface.
std::shared_ptr<Gallery> FileGallery(std::shared_ptr<Store> store);

}  // namespace gallery
