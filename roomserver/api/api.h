#pragma once
// Records of the room server's internal API. Only those the storage needs
// so far; the room server core adds the rest.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "internal/errors.h"

namespace korvalin::roomserver::api {

// The client transaction under which a local user sent an event.
struct TransactionID {
  int64_t SessionID = 0;      // "session_id"
  std::string TransactionID;  // "id"

  boost::json::value ToJSON() const;
  static Result<api::TransactionID> FromJSON(const boost::json::value& v);
  friend bool operator==(const api::TransactionID&, const api::TransactionID&) = default;
};

// One current state event reduced to one value of its content.
struct StrippedEvent {
  std::string RoomID;
  std::string EventType;
  std::string StateKey;
  std::string ContentValue;
  friend bool operator==(const StrippedEvent&, const StrippedEvent&) = default;
};

// One row of the redactions table.
struct RedactionInfo {
  // The redaction has been applied.
  bool Validated = false;
  // The event being redacted.
  std::string RedactsEventID;
  // The m.room.redaction event.
  std::string RedactionEventID;
  friend bool operator==(const RedactionInfo&, const RedactionInfo&) = default;
};

}  // namespace korvalin::roomserver::api
