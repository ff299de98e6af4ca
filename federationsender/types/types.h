#pragma once
// Records the parts of the federation sender share: stored queue items,
// joined hosts, peeks.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"

namespace korvalin::federationsender::types {

using hollowmere::ServerName;

// The handle of one stored JSON blob of the outgoing queue: its numeric ID.
// Two receipts of the same ID stand for the same blob.
class Receipt {
 public:
  Receipt() = default;
  explicit Receipt(int64_t nid) : nid_(nid) {}
  int64_t NID() const { return nid_; }
  std::string String() const { return std::to_string(nid_); }
  friend bool operator==(const Receipt&, const Receipt&) = default;
  friend auto operator<=>(const Receipt&, const Receipt&) = default;

 private:
  int64_t nid_ = 0;
};

// A join event in a room's current state and the server of its user.
struct JoinedHost {
  std::string MemberEventID;
  hollowmere::ServerName ServerName;
  friend bool operator==(const JoinedHost&, const JoinedHost&) = default;
};

// Server names in ascending byte order.
using ServerNames = std::vector<hollowmere::ServerName>;
inline void SortServerNames(ServerNames& names) { std::sort(names.begin(), names.end()); }

// A peek a remote server holds into one of our rooms (inbound), or one we
// hold into a remote room through a server (outbound). Times in
// milliseconds since the epoch; the interval in milliseconds.
struct Peek {
  std::string PeekID;
  std::string RoomID;
  hollowmere::ServerName ServerName;
  int64_t CreationTimestamp = 0;
  int64_t RenewedTimestamp = 0;
  int64_t RenewalInterval = 0;
  friend bool operator==(const Peek&, const Peek&) = default;
};
using InboundPeek = Peek;
using OutboundPeek = Peek;

// The ID of a stored notary key document.
using NotaryID = int64_t;

}  // namespace korvalin::federationsender::types
