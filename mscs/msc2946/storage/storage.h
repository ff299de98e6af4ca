#pragma once
// The spaces summary's reverse index: one row per arrow that an
// "m.space.child" or "m.space.parent" state event draws from its room to the
// room its state key names, so the arrows into a room can be found as well
// as those out of it.

#include <memory>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::mscs::msc2946 {

inline constexpr const char* kSpaceChild = "m.space.child";
inline constexpr const char* kSpaceParent = "m.space.parent";

class Database {
 public:
  virtual ~Database() = default;

  // The events of every stored arrow that starts or ends at the room, in no
  // set order.
  virtual Result<std::vector<hollowmere::HeaderedEvent>> References(Context ctx, const std::string& roomID) = 0;
  // Stores the arrow of a space reference; a later event of the same
  // source, target and kind replaces the stored one's JSON. Other events are
  // passed over.
  virtual Error StoreReference(Context ctx, const hollowmere::HeaderedEvent& ev) = 0;
};

// Opens the store ("file:" SQLite, anything else PostgreSQL) and creates its
// table when missing.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts);

// The room a space reference points to (its state key), or empty for any
// other event.
std::string SpaceTarget(const hollowmere::Event& ev);

}  // namespace korvalin::mscs::msc2946
