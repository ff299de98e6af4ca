/*
 * Converts the key server's request and response records to and from JSON, and holds the few
 * helpers that do more than that. Each ToJSON writes the record through its field list and each
 * FromJSON goes through Read, which uses the same list, so a field added there reaches both
 * directions. Read refuses anything that is not a JSON object before it looks at fields.
 * Base64Bytes converts optional raw bytes, and the remaining helpers attach a stream ID, split a
 * key ID and file an error under its user and device.
 */
#include "keyserver/api/api.h"

#include "internal/crypto.h"

namespace korvalin::keyserver::api {

namespace json = boost::json;

namespace {

// A record read by its field list; record names it when v is not an
// object.
template <class T>
Result<T> Read(const json::value& v, const char* record) {
  // if_object gives null for any other kind of value, JSON null and arrays included, so the error
  // is returned rather than thrown.
  const json::object* o = v.if_object();
  if (!o) return Errorf("json: cannot read {} from a non-object", record);
  T out;
  KV_TRY(korvalin::json::FieldsFromJSON(*o, out));
  // Reached only after the whole field list has been read.
  return out;
}

}  // namespace

// Absent bytes become null, while present but empty bytes become the empty string, so the two stay
// distinct in the output.
void Base64Bytes::Encode(json::value& out, const std::optional<std::string>& bytes) {
  out = bytes ? json::value(crypto::Base64Encode(*bytes)) : json::value(nullptr);
}

// Anything but a string is refused, null included. out is written only after decoding succeeds, so
// on an error it keeps its earlier value; key serves just to name the field in the message.
Error Base64Bytes::Decode(const json::value& in, std::optional<std::string>& out, std::string_view key) {
  if (!in.is_string()) return Errorf("json: {} must be a base64 string", GoQuote(key));
  auto raw = crypto::Base64Decode(std::string(in.get_string()));
  if (!raw) return Errorf("json: {} must be standard base64", GoQuote(key));
  // Built from the iterator range, so zero bytes in the data are kept.
  out = std::string(raw->begin(), raw->end());
  return Error();
}

// Copies this record's DeviceKeys part into a new message and leaves the original alone.
DeviceMessage DeviceKeys::WithStreamID(int64_t streamID) const {
  DeviceMessage m;
  // Assigns through the base reference, so only the DeviceKeys part of m is written; what
  // DeviceMessage adds keeps its initial value until StreamID is set.
  static_cast<DeviceKeys&>(m) = *this;
  m.StreamID = streamID;
  return m;
}

// The qualifier is needed: without it the call would find this method again and recurse without
// end. The result is built from the DeviceKeys part, with the new stream ID.
DeviceMessage DeviceMessage::WithStreamID(int64_t streamID) const { return DeviceKeys::WithStreamID(streamID); }

// Returns the algorithm and the key ID: "signed_curve25519:AAAAHg" gives "signed_curve25519" and
// "AAAAHg".
std::pair<std::string, std::string> OneTimeKeys::Split(const std::string& keyIDWithAlgo) const {
  size_t first = keyIDWithAlgo.find(':');
  // Without a colon the whole text counts as the algorithm and the key ID is empty.
  if (first == std::string::npos) return {keyIDWithAlgo, ""};
  size_t second = keyIDWithAlgo.find(':', first + 1);
  // The key ID ends at a second colon, and what follows is dropped: for "a:b:c", first is 1 and
  // second is 3, so one character from position 2 is taken, "b".
  std::string keyID =
      keyIDWithAlgo.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return {keyIDWithAlgo.substr(0, first), keyID};
}

// The parameter type is written api::KeyError because inside this class plain KeyError names the
// method.
void PerformUploadKeysResponse::KeyError(const std::string& userID, const std::string& deviceID,
                                         const api::KeyError& err) {
  // Creates the user's inner map when it is missing. A later error for the same device replaces
  // the earlier one.
  KeyErrors[userID][deviceID] = err;
}

// The records' forms are their field lists (api.h).
json::value KeyError::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<KeyError> KeyError::FromJSON(const json::value& v) { return Read<KeyError>(v, "KeyError"); }

// Defined for DeviceMessage itself so that *this has that type; through a DeviceKeys reference the
// message's own fields would be out of reach.
json::value DeviceMessage::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<DeviceMessage> DeviceMessage::FromJSON(const json::value& v) { return Read<DeviceMessage>(v, "DeviceMessage"); }

// korvalin::json is spelled out here because plain json in this namespace is the alias for
// boost::json.
json::value OneTimeKeys::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<OneTimeKeys> OneTimeKeys::FromJSON(const json::value& v) { return Read<OneTimeKeys>(v, "OneTimeKeys"); }

json::value OneTimeKeysCount::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<OneTimeKeysCount> OneTimeKeysCount::FromJSON(const json::value& v) {
  // The template argument picks the field list, while the string goes only into the error text.
  // Nothing ties the two together, so they must be kept alike by hand.
  return Read<OneTimeKeysCount>(v, "OneTimeKeysCount");
}

json::value InputDeviceListUpdateRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<InputDeviceListUpdateRequest> InputDeviceListUpdateRequest::FromJSON(const json::value& v) {
  return Read<InputDeviceListUpdateRequest>(v, "InputDeviceListUpdateRequest");
}

json::value InputDeviceListUpdateResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<InputDeviceListUpdateResponse> InputDeviceListUpdateResponse::FromJSON(const json::value& v) {
  return Read<InputDeviceListUpdateResponse>(v, "InputDeviceListUpdateResponse");
}

json::value PerformUploadKeysRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<PerformUploadKeysRequest> PerformUploadKeysRequest::FromJSON(const json::value& v) {
  return Read<PerformUploadKeysRequest>(v, "PerformUploadKeysRequest");
}

json::value PerformUploadKeysResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<PerformUploadKeysResponse> PerformUploadKeysResponse::FromJSON(const json::value& v) {
  return Read<PerformUploadKeysResponse>(v, "PerformUploadKeysResponse");
}

json::value PerformClaimKeysRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<PerformClaimKeysRequest> PerformClaimKeysRequest::FromJSON(const json::value& v) {
  return Read<PerformClaimKeysRequest>(v, "PerformClaimKeysRequest");
}

json::value PerformClaimKeysResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<PerformClaimKeysResponse> PerformClaimKeysResponse::FromJSON(const json::value& v) {
  return Read<PerformClaimKeysResponse>(v, "PerformClaimKeysResponse");
}

json::value QueryKeysRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
// An empty object passes Read's check; whether it makes a valid request is then up to the field
// list.
Result<QueryKeysRequest> QueryKeysRequest::FromJSON(const json::value& v) {
  return Read<QueryKeysRequest>(v, "QueryKeysRequest");
}

json::value QueryKeysResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryKeysResponse> QueryKeysResponse::FromJSON(const json::value& v) {
  return Read<QueryKeysResponse>(v, "QueryKeysResponse");
}

json::value QueryOneTimeKeysRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryOneTimeKeysRequest> QueryOneTimeKeysRequest::FromJSON(const json::value& v) {
  return Read<QueryOneTimeKeysRequest>(v, "QueryOneTimeKeysRequest");
}

json::value QueryOneTimeKeysResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryOneTimeKeysResponse> QueryOneTimeKeysResponse::FromJSON(const json::value& v) {
  return Read<QueryOneTimeKeysResponse>(v, "QueryOneTimeKeysResponse");
}

json::value QueryDeviceMessagesRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryDeviceMessagesRequest> QueryDeviceMessagesRequest::FromJSON(const json::value& v) {
  return Read<QueryDeviceMessagesRequest>(v, "QueryDeviceMessagesRequest");
}

json::value QueryDeviceMessagesResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryDeviceMessagesResponse> QueryDeviceMessagesResponse::FromJSON(const json::value& v) {
  return Read<QueryDeviceMessagesResponse>(v, "QueryDeviceMessagesResponse");
}

json::value QueryKeyChangesRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<QueryKeyChangesRequest> QueryKeyChangesRequest::FromJSON(const json::value& v) {
  return Read<QueryKeyChangesRequest>(v, "QueryKeyChangesRequest");
}

json::value QueryKeyChangesResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
// An array in place of the object gives "json: cannot read QueryKeyChangesResponse from a
// non-object".
Result<QueryKeyChangesResponse> QueryKeyChangesResponse::FromJSON(const json::value& v) {
  return Read<QueryKeyChangesResponse>(v, "QueryKeyChangesResponse");
}

}  // namespace korvalin::keyserver::api
