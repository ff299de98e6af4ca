/*
 * Wraps a store so that a test can step in before its calls. A call runs its hook, if one is set,
 * and then passes the same arguments to the inner store; a hook may return an error, or block to
 * hold the call. The two store methods also count their calls.
 */
#pragma once
// A real media store with hooks in front of its calls, for tests that need
// a store to fail or to hold a call until released.

#include <atomic>
#include <functional>
#include <memory>

#include "mediaapi/storage/storage.h"

namespace korvalin::mediaapi::storage::testing {

// Hooks are plain std::function members without a lock, so set them before other threads use the
// store. The counters are atomic and can be read while calls are running.
class HookedDatabase final : public Database {
 public:
  explicit HookedDatabase(std::shared_ptr<Database> inner) : inner_(std::move(inner)) {}

  // Each hook, when set, runs first; an error it returns is the call's.
  std::function<Error()> beforeGetMediaMetadata;
  std::function<Error()> beforeGetMediaMetadataByHash;
  std::function<Error()> beforeStoreMediaMetadata;
  std::function<Error()> beforeStoreThumbnail;
  std::function<Error()> beforeGetThumbnails;
  std::atomic<int> storeThumbnailCalls{0};
  std::atomic<int> storeMediaCalls{0};

  Result<types::MediaMetadata> GetMediaMetadata(Context ctx, const types::MediaID& id,
                                                const hollowmere::ServerName& origin) override {
    // The test for an empty hook is needed: calling an empty std::function throws.
    if (beforeGetMediaMetadata) KV_TRY(beforeGetMediaMetadata());
    return inner_->GetMediaMetadata(ctx, id, origin);
  }
  Result<types::MediaMetadata> GetMediaMetadataByHash(Context ctx, const types::Base64Hash& h,
                                                      const hollowmere::ServerName& origin) override {
    if (beforeGetMediaMetadataByHash) KV_TRY(beforeGetMediaMetadataByHash());
    return inner_->GetMediaMetadataByHash(ctx, h, origin);
  }
  // The one call without a hook; it goes directly to the inner store.
  Result<types::ThumbnailMetadata> GetThumbnail(Context ctx, const types::MediaID& id,
                                                const hollowmere::ServerName& origin, int64_t w, int64_t h,
                                                const std::string& method) override {
    return inner_->GetThumbnail(ctx, id, origin, w, h, method);
  }
  Result<std::vector<types::ThumbnailMetadata>> GetThumbnails(Context ctx, const types::MediaID& id,
                                                              const hollowmere::ServerName& origin) override {
    if (beforeGetThumbnails) KV_TRY(beforeGetThumbnails());
    return inner_->GetThumbnails(ctx, id, origin);
  }
  Error StoreMediaMetadata(Context ctx, types::MediaMetadata& m) override {
    // Counted before the hook, so calls that are held or made to fail are included. When the hook
    // fails, the inner store is not reached and the record gets no timestamp.
    storeMediaCalls++;
    if (beforeStoreMediaMetadata) KV_TRY(beforeStoreMediaMetadata());
    return inner_->StoreMediaMetadata(ctx, m);
  }
  Error StoreThumbnail(Context ctx, types::ThumbnailMetadata& t) override {
    storeThumbnailCalls++;
    if (beforeStoreThumbnail) KV_TRY(beforeStoreThumbnail());
    return inner_->StoreThumbnail(ctx, t);
  }

 private:
  // Shared, so a test may keep its own pointer and reach the store without hooks or counting. It
  // must not be null.
  std::shared_ptr<Database> inner_;
};

}  // namespace korvalin::mediaapi::storage::testing
