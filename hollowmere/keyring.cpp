/*
 * Checks a batch of signed JSON messages in three passes: parse and collect signatures in
 * parallel, find keys on the calling thread, verify in parallel. Prepare turns a request into its
 * signed bytes and raw signatures, so the key pass can merge the needs of the whole batch into one
 * database query and ask fetchers just for what is left. The passes share vectors indexed by
 * request and the map of known keys, which is complete before the last pass reads it. A request
 * that fails keeps its own error and does not stop the others.
 */
#include "hollowmere/keyring.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"
#include "hollowmere/parallel.h"
#include "internal/crypto.h"
#include "internal/goformat.h"
#include "internal/log.h"

namespace hollowmere {

namespace {

using korvalin::NewError;
namespace crypto = korvalin::crypto;

constexpr std::string_view kEd25519Prefix = "ed25519:";

// What one request signs and with which keys, read before any key is
// looked up.
struct Prepared {
  // Once set, the request has failed: signedBytes is empty and sigs may be half filled, so later
  // passes test this first.
  Error err;
  std::string signedBytes;
  std::vector<std::pair<KeyID, std::string>> sigs;  // key ID, raw signature
};

Prepared Prepare(const VerifyJSONRequest& req) {
  Prepared p;
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto parsed = ParseJSON(req.Message, opts);
  if (!parsed.ok()) {
    p.err = korvalin::Errorf("hollowmere: unable to parse signed JSON: {}", parsed.error());
    return p;
  }
  auto* obj = parsed->if_object();
  if (!obj) {
    p.err = NewError("hollowmere: signed JSON is not an object");
    return p;
  }
  const boost::json::value* sigs = obj->if_contains("signatures");
  const boost::json::value* mine = sigs && sigs->is_object() ? sigs->get_object().if_contains(req.ServerName) : nullptr;
  if (!mine || !mine->is_object()) {
    p.err = NewError(fmt::format("hollowmere: no signatures from {}", korvalin::GoQuote(req.ServerName)));
    return p;
  }
  for (const auto& [id, sig] : mine->get_object()) {
    if (!std::string_view(id).starts_with(kEd25519Prefix)) continue;
    std::optional<crypto::Bytes> raw = sig.is_string() ? crypto::Base64Decode(sig.get_string()) : std::nullopt;
    // One undecodable ed25519 signature fails the request, even when others from the same server
    // would verify.
    if (!raw) {
      p.err = NewError(fmt::format("hollowmere: signature of {} with key ID {} is not valid unpadded base64",
                                   korvalin::GoQuote(req.ServerName), korvalin::GoQuote(std::string_view(id))));
      return p;
    }
    p.sigs.emplace_back(std::string(id), std::move(*raw));
  }
  if (p.sigs.empty()) {
    p.err = NewError(fmt::format("hollowmere: no ed25519 signatures from {}", korvalin::GoQuote(req.ServerName)));
    return p;
  }
  // Runs after the loop above because erasing destroys the object that mine points into. The
  // signature covers the message without these two members.
  obj->erase("signatures");
  obj->erase("unsigned");
  auto bytes = EncodeCanonicalJSON(*parsed, false);
  if (!bytes.ok()) {
    p.err = bytes.error();
    return p;
  }
  p.signedBytes = std::move(*bytes);
  return p;
}

}  // namespace

Result<std::vector<VerifyJSONResult>> KeyRing::VerifyJSONs(korvalin::Context ctx,
                                                           const std::vector<VerifyJSONRequest>& requests) {
  std::vector<Prepared> prepared(requests.size());
  detail::ParallelFor(requests.size(), Parallelism, [&](size_t i) { prepared[i] = Prepare(requests[i]); });

  // Every key some request needs, at the latest time any of them asks.
  KeyLookupRequests wanted;
  for (size_t i = 0; i < requests.size(); i++) {
    if (prepared[i].err) continue;
    for (const auto& [id, sig] : prepared[i].sigs) {
      Timestamp& at = wanted[PublicKeyLookupRequest{requests[i].ServerName, id}];
      // A new entry starts at 0, so two requests for one key at 100 and 250 leave 250.
      at = std::max(at, requests[i].AtTS);
    }
  }
  KeyLookupResults known;
  if (!wanted.empty()) {
    // The StoreKeys call further down relies on this check: missing is filled from the same
    // signatures as wanted, so it is empty whenever wanted is.
    if (!KeyDatabase) return NewError("hollowmere: key ring has no key database");
    auto fromDB = KeyDatabase->FetchKeys(ctx, wanted);
    if (!fromDB.ok()) return korvalin::Errorf("KeyRing: {}.FetchKeys: {}", KeyDatabase->FetcherName(), fromDB.error());
    known = std::move(*fromDB);
  }
  // Reads known by reference, so the same test sees fetched keys in the last pass. A true result
  // also means known.at(key) cannot throw.
  auto usable = [&](const PublicKeyLookupRequest& key, const VerifyJSONRequest& req) {
    auto it = known.find(key);
    return it != known.end() && it->second.WasValidAt(req.AtTS, req.StrictValidityChecking);
  };
  KeyLookupRequests missing;
  for (size_t i = 0; i < requests.size(); i++) {
    if (prepared[i].err) continue;
    for (const auto& [id, sig] : prepared[i].sigs) {
      PublicKeyLookupRequest key{requests[i].ServerName, id};
      // Passes on the batch's latest time for the key, not this request's own.
      if (!usable(key, requests[i])) missing[key] = wanted[key];
    }
  }
  for (const auto& fetcher : KeyFetchers) {
    if (missing.empty()) break;
    auto fetched = fetcher->FetchKeys(ctx, missing);
    if (!fetched.ok()) {
      korvalin::Log()
          .WithError(fetched.error())
          .WithField("fetcher", fetcher->FetcherName())
          .Warn("Failed to fetch keys");
      continue;
    }
    if (fetched->empty()) continue;
    // A failed store is not fatal: the keys still enter known below and serve this call.
    if (Error err = KeyDatabase->StoreKeys(ctx, *fetched)) {
      korvalin::Log().WithError(err).WithField("fetcher", KeyDatabase->FetcherName()).Warn("Failed to store keys");
    }
    for (auto& [key, res] : *fetched) {
      known[key] = res;
      missing.erase(key);
    }
  }

  std::vector<VerifyJSONResult> results(requests.size());
  detail::ParallelFor(requests.size(), Parallelism, [&](size_t i) {
    const Prepared& p = prepared[i];
    if (p.err) {
      results[i].Error = p.err;
      return;
    }
    bool checked = false;
    for (const auto& [id, sig] : p.sigs) {
      PublicKeyLookupRequest key{requests[i].ServerName, id};
      // A signature whose key is unknown or not valid at AtTS is passed over, while a bad one
      // under a usable key fails the request. With one signature under an unknown key and one good
      // one, the request passes.
      if (!usable(key, requests[i])) continue;
      if (!crypto::Ed25519Verify(known.at(key).VerifyKey.Key.bytes, p.signedBytes, sig)) {
        results[i].Error = NewError(fmt::format("hollowmere: bad signature from {} with key ID {}",
                                                korvalin::GoQuote(requests[i].ServerName), korvalin::GoQuote(id)));
        return;
      }
      checked = true;
    }
    if (!checked) {
      results[i].Error = NewError(fmt::format("hollowmere: no key of {} valid at {} for its signatures",
                                              korvalin::GoQuote(requests[i].ServerName), requests[i].AtTS));
    }
  });
  return results;
}

}  // namespace hollowmere
