// The connection pool: leasing, limits and retiring connections.

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

namespace detail {

namespace {

// Plain pointers without ownership: each pool adds itself when constructed and removes itself when
// destroyed, both under mu.
struct Pools {
  std::mutex mu;
  std::vector<PoolImpl*> all;
};

// Never destroyed: a pool may outlive the static destructors.
Pools& LivePools() {
  static Pools& pools = *new Pools;
  return pools;
}

}  // namespace

PoolImpl::PoolImpl() {
  Pools& pools = LivePools();
  std::lock_guard<std::mutex> g(pools.mu);
  pools.all.push_back(this);
}

PoolImpl::~PoolImpl() {
  Pools& pools = LivePools();
  std::lock_guard<std::mutex> g(pools.mu);
  pools.all.erase(std::remove(pools.all.begin(), pools.all.end(), this), pools.all.end());
}

size_t PoolImpl::ReleaseIdleMemory() {
  std::lock_guard<std::mutex> g(mu);
  size_t freed = 0;
  // Only idle connections are touched. Holding mu keeps them from being leased meanwhile.
  for (const std::unique_ptr<Conn>& c : idle) freed += c->ReleaseMemory();
  return freed;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Gives back the connection held so far before taking over the other's. The move leaves
    // o.conn_ null, so o's destructor returns nothing.
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
}

bool PoolImpl::Expired(const Conn& c) const {
  // A lifetime of zero or less, such as the default of -1 second, means no age limit.
  return lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created >= lifetime;
}

// Prefers an idle connection, then a free slot, and otherwise waits until one appears or ctx ends.
// open counts idle and leased connections and those still being made.
Result<Lease> PoolImpl::Acquire(Context ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (!idle.empty()) {
        // Taken from the back, where Release puts them, so the most recently used goes first.
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        // Over the limit (lowered since): retire the idle connection.
        if (Expired(*c) || c->Broken() || (max_open > 0 && open > max_open)) {
          --open;
          // Closing happens without the lock so that other threads aren't held up; the loop then
          // looks at idle afresh.
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        conn = std::move(c);
        break;
      }
      if (conn) break;
      if (max_open <= 0 || open < max_open) {
        // The slot is taken before connecting, which happens unlocked, so parallel callers can't
        // exceed max_open. A failed connect gives the slot back and wakes a waiter.
        ++open;
        break;
      }
      if (!ctx.Wait(lock, cv, [&] { return !idle.empty() || open < max_open || max_open <= 0; })) {
        return ctx.Err();
      }
    }
  }
  if (!conn) {
    auto r = engine == Engine::SQLite ? ConnectSQLite(target, synchronous, page_size, &wal) : ConnectPostgres(target);
    if (!r.ok()) {
      std::lock_guard<std::mutex> g(mu);
      --open;
      cv.notify_one();
      return r.error();
    }
    conn = std::move(r).value();
    int native = conn->VariableLimit();
    std::lock_guard<std::mutex> g(mu);
    ++made;
    if (native_var_limit < 0) native_var_limit = native;
  }
  int want;
  {
    std::lock_guard<std::mutex> g(mu);
    want = var_limit;
  }
  // A changed limit reaches each connection at its next lease; applied_var_limit avoids setting it
  // again.
  if (want > 0 && conn->applied_var_limit != want) {
    conn->SetVariableLimit(want);
    conn->applied_var_limit = want;
  }
  return Lease(this, std::move(conn));
}

void PoolImpl::Release(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> lock(mu);
  // With max_idle at 2 and two already idle, a third is closed. Either way one waiter is woken,
  // for the freed slot or for the idle connection.
  if (c->Broken() || Expired(*c) || max_idle <= 0 || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  idle.push_back(std::move(c));
  cv.notify_one();
}

}  // namespace detail

size_t ReleaseIdleMemory() {
  detail::Pools& pools = detail::LivePools();
  // A pool being destroyed waits here, its members whole until it gets by.
  std::lock_guard<std::mutex> g(pools.mu);
  size_t freed = 0;
  // Locks are taken in the order registry, then pool; code that holds a pool's mu must not take
  // the registry's.
  for (detail::PoolImpl* pool : pools.all) freed += pool->ReleaseIdleMemory();
  return freed;
}

}  // namespace korvalin::sqlutil
