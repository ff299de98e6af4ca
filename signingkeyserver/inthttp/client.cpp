/*
 * Reaches a remote signing-key server over the internal HTTP API and presents it as a key
 * database. Storing and fetching keys go through the two remote calls, with a local key cache in
 * front: fetches take what the cache holds and ask the server for the rest, and both directions
 * fill the cache. A key ring made here uses the client itself as its database.
 */
#include "signingkeyserver/inthttp/client.h"

#include "internal/httputil/internalapi.h"
#include "signingkeyserver/inthttp/routes.h"

namespace korvalin::signingkeyserver::inthttp {

namespace {

class httpServerKeyInternalAPI final : public api::SigningKeyServerAPI,
                                       public std::enable_shared_from_this<httpServerKeyInternalAPI> {
 public:
  httpServerKeyInternalAPI(std::string serverKeyAPIURL, http::Client& httpClient, caching::ServerKeyCache& cache)
      : serverKeyAPIURL_(std::move(serverKeyAPIURL)), httpClient_(httpClient), cache_(cache) {}

  Error InputPublicKeys(Context ctx, const api::InputPublicKeysRequest& req,
                        api::InputPublicKeysResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, serverKeyAPIURL_ + kInputPublicKeysPath, "InputPublicKey", req,
                                     res);
  }
  Error QueryPublicKeys(Context ctx, const api::QueryPublicKeysRequest& req,
                        api::QueryPublicKeysResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, serverKeyAPIURL_ + kQueryPublicKeysPath, "QueryPublicKey", req,
                                     res);
  }

  std::shared_ptr<hollowmere::KeyRing> KeyRing() override {
    auto ring = std::make_shared<hollowmere::KeyRing>();
    // The ring shares ownership of this client, so it stays usable after the caller drops its own
    // pointer. shared_from_this needs an object already held by a shared_ptr, which the factory
    // below ensures.
    ring->KeyDatabase = shared_from_this();
    return ring;
  }

  std::string FetcherName() const override { return "httpServerKeyInternalAPI"; }

  // With key A cached and key B not, the query carries only B, and the result joins A from the
  // cache with B from the answer. A key that neither has is simply absent from the result.
  Result<hollowmere::KeyLookupResults> FetchKeys(Context, const hollowmere::KeyLookupRequests& requests) override {
    hollowmere::KeyLookupResults result;
    api::QueryPublicKeysRequest query;
    for (const auto& [req, ts] : requests) {
      if (auto cached = cache_.GetServerKey(req, ts)) {
        result[req] = *cached;
      } else {
        query.Requests[req] = ts;
      }
    }
    // Asked even with every key cached. The query is the key database's own
    // and is not bound to the caller's request.
    api::QueryPublicKeysResponse answer;
    KV_TRY(QueryPublicKeys(Context::Background(), query, answer));
    for (const auto& [req, res] : answer.Results) {
      result[req] = res;
      (void)cache_.StoreServerKey(req, res);  // a cache that cannot take it only costs a later query
    }
    return result;
  }

  // Writes each key to the cache as well as to the request, so a later FetchKeys can find it
  // locally. The caller gets the outcome of the remote call.
  Error StoreKeys(Context, const hollowmere::KeyLookupResults& results) override {
    api::InputPublicKeysRequest input;
    for (const auto& [req, res] : results) {
      input.Keys[req] = res;
      (void)cache_.StoreServerKey(req, res);
    }
    api::InputPublicKeysResponse ignored;
    return InputPublicKeys(Context::Background(), input, ignored);
  }

 private:
  const std::string serverKeyAPIURL_;
  // The HTTP client and the cache are borrowed: both must outlive this object and each key ring
  // that shares it.
  http::Client& httpClient_;
  caching::ServerKeyCache& cache_;
};

}  // namespace

std::shared_ptr<api::SigningKeyServerAPI> NewSigningKeyServerClient(std::string serverKeyAPIURL,
                                                                    http::Client& httpClient,
                                                                    caching::ServerKeyCache& cache) {
  return std::make_shared<httpServerKeyInternalAPI>(std::move(serverKeyAPIURL), httpClient, cache);
}

}  // namespace korvalin::signingkeyserver::inthttp
