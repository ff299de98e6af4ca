// Costs of the event core: canonical JSON, parsing a received event with its
// content-hash check, and checking an event's signature next to the bare
// ed25519 verification it wraps.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "hollowmere/event.h"
#include "internal/crypto.h"

namespace {

namespace crypto = korvalin::crypto;
namespace json = boost::json;
using namespace hollowmere;

const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x05'));
  return k;
}

// A signed message event of about 2 KB, in room version 6.
Event TwoKBEvent() {
  EventBuilder b;
  b.Sender = "@alice:bench.example.org";
  b.RoomID = "!benchroom:bench.example.org";
  b.Type = "m.room.message";
  b.Depth = 1234;
  json::array prev, auth;
  for (int i = 0; i < 3; i++)
    prev.push_back(json::value("$" + crypto::Base64URLEncodeUnpadded(crypto::SHA256(fmt::format("p{}", i)))));
  for (int i = 0; i < 4; i++)
    auth.push_back(json::value("$" + crypto::Base64URLEncodeUnpadded(crypto::SHA256(fmt::format("a{}", i)))));
  b.PrevEvents = prev;
  b.AuthEvents = auth;
  std::string body(1200, 'x');
  body += " caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
  std::string html = "<b>";
  html.append(200, 'y');
  html += "</b>\n\t\"quoted\"";
  json::object content{{"msgtype", "m.text"},
                       {"body", body},
                       {"format", "org.matrix.custom.html"},
                       {"formatted_body", html},
                       {"m.relates_to", json::object{{"rel_type", "m.thread"}, {"event_id", "$abc"}, {"n", 12345}}}};
  (void)b.SetContent(content);
  auto ev = b.Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000LL)),
                    "bench.example.org", "ed25519:bench", Key().private_key, "6");
  return *ev;
}

// The same event as a peer might send it: keys unsorted, with whitespace.
std::string PrettyJSON(const Event& ev) {
  json::object o = ev.JSONObject();
  std::string s = json::serialize(o);
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ' ';
  }
  return out;
}

void BM_CanonicalJSON2KB(benchmark::State& state) {
  std::string text = PrettyJSON(TwoKBEvent());
  for (auto _ : state) {
    auto out = CanonicalJSON(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CanonicalJSON2KB);

void BM_ParseUntrustedWithContentHash(benchmark::State& state) {
  std::string text = TwoKBEvent().JSON();
  for (auto _ : state) {
    auto ev = NewEventFromUntrustedJSON(text, "6");
    if (!ev.ok() || ev->Redacted()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseUntrustedWithContentHash);

// What checking one event's signature costs here: redacted form, canonical
// bytes without signatures, base64 decode, ed25519.
void BM_VerifyEventSignature(benchmark::State& state) {
  Event ev = TwoKBEvent();
  for (auto _ : state) {
    std::string red = ev.Redact().JSON();
    Error err = VerifyJSON("bench.example.org", "ed25519:bench", Key().public_key, red);
    if (err) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEventSignature);

// The bare libsodium check over the same key and signed bytes.
void BM_RawSodiumVerify(benchmark::State& state) {
  Event ev = TwoKBEvent();
  json::object red = ev.Redact().JSONObject();
  std::string sig = *crypto::Base64Decode(red.at("signatures").at("bench.example.org").at("ed25519:bench").as_string());
  red.erase("signatures");
  std::string message = *EncodeCanonicalJSON(red);
  const auto* pk = reinterpret_cast<const unsigned char*>(Key().public_key.data());
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk);
    if (rc != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSodiumVerify);

}  // namespace
