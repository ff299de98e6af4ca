/*
 * Turns parsed JSON values into the three message structs. Each FromJSON names the members it
 * needs to a small reader, which remembers its first error and turns later reads into no-ops. The
 * reads can therefore run unconditionally, with one check at the end before the struct is
 * returned.
 */
#include "federationsender/consumers/records.h"


namespace korvalin::federationsender::consumers {

namespace {

// Reads members of one JSON object; the first missing or mistyped member
// fails the record.
class reader {
 public:
  // Keeps pointers to the value's object and to the label, so both must outlive the reader.
  reader(const boost::json::value& v, const char* what) : what_(what) {
    o_ = v.if_object();
    if (!o_) err_ = Errorf("{}: not a JSON object", what_);
  }
  const boost::json::value* Get(const char* key, bool optional = false) {
    // Must come first: after a non-object value o_ is null, and an earlier error must not be
    // overwritten.
    if (err_) return nullptr;
    const boost::json::value* v = o_->if_contains(key);
    if (!v && !optional) err_ = Errorf("{}: missing \"{}\"", what_, key);
    return v;
  }
  void Str(const char* key, std::string& out) {
    const auto* v = Get(key);
    if (!v) return;
    if (!v->is_string()) {
      err_ = Errorf("{}: \"{}\" is not a string", what_, key);
      return;
    }
    out = std::string(v->as_string());
  }
  void Bool(const char* key, bool& out) {
    const auto* v = Get(key);
    if (!v) return;
    if (!v->is_bool()) {
      err_ = Errorf("{}: \"{}\" is not a boolean", what_, key);
      return;
    }
    out = v->as_bool();
  }
  template <class N>
  void Int(const char* key, N& out) {
    const auto* v = Get(key);
    if (!v) return;
    // Boost.JSON parses integers as int64 when they fit and as uint64 above that range, so both
    // are accepted. 1.5 and 1e3 parse as doubles and are refused.
    if (v->is_int64()) {
      out = static_cast<N>(v->as_int64());
    } else if (v->is_uint64()) {
      out = static_cast<N>(v->as_uint64());
    } else {
      err_ = Errorf("{}: \"{}\" is not an integer", what_, key);
    }
  }
  // Accepts a value of any type, even null; only absence is an error. A string keeps its quotes.
  void Raw(const char* key, std::string& out) {
    if (const auto* v = Get(key)) out = boost::json::serialize(*v);
  }
  Error Err() const { return err_; }

 private:
  const char* what_;
  const boost::json::object* o_ = nullptr;
  Error err_;
};

}  // namespace

Result<TypingMessage> TypingMessage::FromJSON(const boost::json::value& v) {
  reader outer(v, "typing event");
  const boost::json::value* ev = outer.Get("event");
  // Must precede the dereference below, since ev is null when "event" is missing.
  KV_TRY(outer.Err());
  reader r(*ev, "typing event");
  TypingMessage m;
  r.Str("type", m.Type);
  r.Str("room_id", m.RoomID);
  r.Str("user_id", m.UserID);
  r.Bool("typing", m.Typing);
  KV_TRY(r.Err());
  return m;
}

Result<SendToDeviceMessage> SendToDeviceMessage::FromJSON(const boost::json::value& v) {
  reader r(v, "send-to-device event");
  SendToDeviceMessage m;
  r.Str("user_id", m.UserID);
  r.Str("device_id", m.DeviceID);
  r.Str("sender", m.Sender);
  r.Str("type", m.Type);
  r.Raw("content", m.Content);
  KV_TRY(r.Err());
  return m;
}

Result<ReceiptMessage> ReceiptMessage::FromJSON(const boost::json::value& v) {
  reader r(v, "receipt event");
  ReceiptMessage m;
  r.Str("user_id", m.UserID);
  r.Str("room_id", m.RoomID);
  r.Str("event_id", m.EventID);
  r.Str("type", m.Type);
  // The field's default of 0 never stands in for a missing timestamp, because that fails the
  // record.
  r.Int("timestamp", m.Timestamp);
  KV_TRY(r.Err());
  return m;
}

}  // namespace korvalin::federationsender::consumers
