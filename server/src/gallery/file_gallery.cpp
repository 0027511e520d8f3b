/*
 * Adapts the file Store to the Gallery interface by passing each change and read straight to one
 * shared store and translating its answers into WriteResult values. Reads answer from the store
 * without waiting on the network, the gallery always reports itself ready, and size and last save
 * come from the store itself.
 */
#include <utility>

#include "gallery/gallery.h"

namespace gallery {

namespace {

class FileBacked final : public Gallery {
 public:
  explicit FileBacked(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // A failed write is logged by the store, which keeps nothing of the change.
  WriteResult Add(GalleryItem item) override {
    const auto added = store_->Add(std::move(item));
    if (!added) return WriteResult::NotSaved;
    // Any added outcome other than ShareFull maps to Ok.
    return *added == Store::Added::ShareFull ? WriteResult::ShareFull : WriteResult::Ok;
  }
  WriteResult Remove(std::string_view jobID) override { return outcome(store_->Remove(jobID)); }
  WriteResult UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                std::vector<std::string> mediaURLs) override {
    return outcome(store_->UpdateGenerations(jobID, std::move(generationIDs), std::move(mediaURLs)));
  }
  base::Result<ListResult> List(std::string_view typeFilter, std::int64_t limit,
                                std::int64_t offset) const override {
    return store_->List(typeFilter, limit, offset);
  }
  base::Result<std::vector<ItemRef>> ListByWallet(std::string_view walletAddress,
                                                  std::int64_t limit) const override {
    return store_->ListByWallet(walletAddress, limit);
  }
  base::Result<ItemRef> Get(std::string_view jobID) const override { return store_->Get(jobID); }
  // The store is asked in this process, so handlers need not move reads to a thread where blocking
  // is allowed.
  bool ReadsBlock() const override { return false; }
  bool Ready() const override { return true; }
  std::optional<std::int64_t> Size() const override { return static_cast<std::int64_t>(store_->Size()); }
  Store::SaveOutcome LastSave() const override { return store_->LastSave(); }

 private:
  // An error becomes NotSaved; true becomes Ok and false becomes NotFound.
  static WriteResult outcome(const base::Result<bool>& r) {
    if (!r) return WriteResult::NotSaved;
    return *r ? WriteResult::Ok : WriteResult::NotFound;
  }
  std::shared_ptr<Store> store_;
};

}  // namespace

// The returned gallery shares ownership of the store with the caller.
std::shared_ptr<Gallery> FileGallery(std::shared_ptr<Store> store) {
  return std::make_shared<FileBacked>(std::move(store));
}

}  // namespace gallery
