#include "hollowmere/federationtypes.h"

#include <unordered_map>
#include <utility>

#include "internal/goformat.h"

namespace hollowmere {

Result<std::vector<Event>> RespState::Events() const {
  // Walked with an explicit stack: the lists come from another server and
  // may be arbitrarily deep.
  std::unordered_map<std::string, const Event*> byID;
  std::vector<const Event*> all;
  for (const auto* list : {&StateEvents, &AuthEvents}) {
    for (const Event& ev : *list) {
      if (!ev) continue;
      if (byID.emplace(ev.EventID(), &ev).second) all.push_back(&ev);
    }
  }
  enum class Mark { kVisiting, kDone };
  std::unordered_map<std::string, Mark> marks;
  std::vector<Event> out;
  out.reserve(all.size());
  struct Frame {
    const Event* ev;
    size_t next;  // the index of the auth event to look at next
  };
  std::vector<Frame> stack;
  for (const Event* root : all) {
    if (marks.count(root->EventID())) continue;
    marks[root->EventID()] = Mark::kVisiting;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& authIDs = top.ev->AuthEventIDs();
      if (top.next == authIDs.size()) {
        marks[top.ev->EventID()] = Mark::kDone;
        out.push_back(*top.ev);
        stack.pop_back();
        continue;
      }
      const std::string& authID = authIDs[top.next++];
      auto held = byID.find(authID);
      if (held == byID.end()) continue;
      auto mark = marks.find(authID);
      if (mark != marks.end()) {
        if (mark->second == Mark::kVisiting) {
          return korvalin::Errorf("hollowmere: auth event cycle for ID {}", korvalin::GoQuote(authID));
        }
        continue;
      }
      marks[authID] = Mark::kVisiting;
      stack.push_back({held->second, 0});
    }
  }
  return out;
}

}  // namespace hollowmere
