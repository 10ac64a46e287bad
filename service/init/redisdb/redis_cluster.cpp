#include "service/init/redisdb/redis_cluster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "service/util/thread/thread.h"

namespace service::redisdb {

namespace {

constexpr int kMaxRedirects = 8;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char ch : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) & (kSlots - 1);
}

std::vector<std::vector<std::string>> GroupKeysBySlot(std::span<const std::string> keys) {
  std::vector<std::vector<std::string>> groups;
  std::vector<uint16_t> slots;
  for (const auto& k : keys) {
    uint16_t s = KeySlot(k);
    size_t i = 0;
    while (i < slots.size() && slots[i] != s) ++i;
    if (i == slots.size()) {
      slots.push_back(s);
      groups.emplace_back();
    }
    groups[i].push_back(k);
  }
  return groups;
}

std::vector<std::string> AbsentNodes::Next(const std::vector<std::string>& pooled,
                                           const std::vector<std::string>& masters,
                                           const std::vector<std::string>& replicas) {
  std::set<std::string> named(masters.begin(), masters.end());
  named.insert(replicas.begin(), replicas.end());
  std::map<std::string, int> next;
  std::vector<std::string> out;
  for (const auto& a : pooled) {
    if (seeds_.contains(a) || named.contains(a)) continue;
    auto it = absent_.find(a);
    int n = (it == absent_.end() ? 0 : it->second) + 1;
    if (n >= limit_) {
      out.push_back(a);
    } else {
      next[a] = n;
    }
  }
  absent_ = std::move(next);
  return out;
}

namespace {

struct Redirect {
  enum class Kind { kNone, kMoved, kAsk, kTryAgain } kind = Kind::kNone;
  uint16_t slot = 0;
  std::string addr;
};

// Reads "MOVED 3999 127.0.0.1:6381", "ASK ..." and "TRYAGAIN ..." error replies. An address without a
// host (":6381") takes the host of the node that answered.
Redirect ParseRedirect(const Reply& r, std::string_view from_addr) {
  Redirect out;
  if (!r.IsError()) return out;
  std::string_view s = r.str;
  if (s.starts_with("TRYAGAIN")) {
    out.kind = Redirect::Kind::kTryAgain;
    return out;
  }
  bool moved = s.starts_with("MOVED ");
  bool ask = s.starts_with("ASK ");
  if (!moved && !ask) return out;
  s.remove_prefix(moved ? 6 : 4);
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return out;
  int slot = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + sp, slot);
  if (ec != std::errc() || p != s.data() + sp || slot < 0 || slot >= kSlots) return out;
  std::string addr(s.substr(sp + 1));
  if (!addr.empty() && addr.front() == ':') {
    auto colon = from_addr.rfind(':');
    addr = std::string(from_addr.substr(0, colon)) + addr;
  }
  out.kind = moved ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  out.slot = static_cast<uint16_t>(slot);
  out.addr = std::move(addr);
  return out;
}

bool RetryableStateError(const Reply& r) { return r.IsError() && IsClusterStateError(r.str); }

class ClusterBackend final : public Backend {
 public:
  explicit ClusterBackend(ClientOptions opt) : opt_(std::move(opt)), absent_(opt_.addrs) {
    slots_.fill(-1);
    refresher_ = std::thread([this] { RefreshLoop(); });
  }

  ~ClusterBackend() override { StopRefresher(); }

  bool SplitsBySlot() const override { return true; }

  std::vector<Result<Reply>> Run(const Context& ctx, std::span<const Args* const> cmds, bool tx) override {
    if (auto s = EnsureLoaded(ctx); !s) return std::vector<Result<Reply>>(cmds.size(), errors::Fail(s.error()));
    return tx ? RunTx(ctx, cmds) : RunPlain(ctx, cmds);
  }

  Result<std::string> Ping(const Context& ctx) override {
    if (auto s = EnsureLoaded(ctx); !s) return errors::Fail(s.error());
    Args ping{"PING"};
    const Args* p = &ping;
    std::string pong;
    for (const auto& pool : Masters()) {
      auto r = pool->RoundTrip(ctx, std::span<const Args* const>(&p, 1));
      if (!r) return errors::Fail(r.error());
      if ((*r)[0].IsError()) return errors::Fail((*r)[0].str);
      pong = (*r)[0].str;
    }
    return pong;
  }

  Status Close() override {
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::unique_lock lk(mu_);
      if (closed_) return errors::Fail("redis: client is closed");
      closed_ = true;
      for (auto& [_, p] : pools_) pools.push_back(p);
    }
    StopRefresher();
    for (auto& p : pools) (void)p->Close();
    return {};
  }

  // Reads the map in the caller's thread with the caller's context and the connections' own timeouts.
  Status Reload(const Context& ctx, bool only_if_unloaded = false) {
    Clock::time_point start;
    {
      std::unique_lock lk(rmu_);
      while (refreshing_) {
        if (stop_) return errors::Fail("redis: client is closed");
        if (auto e = ctx.Err()) return errors::Fail(*e);
        WaitUntil(ctx, rcv_, lk, WaitLimit(ctx), [&] { return !refreshing_ || stop_; });
      }
      if (only_if_unloaded && loaded_.load()) return {};
      refreshing_ = true;
      start = last_start_ = Clock::now();
    }
    Status st = Fetch(ctx, std::nullopt);
    FinishRefresh(start, st);
    return st;
  }

  std::string NodeForSlot(uint16_t slot) const {
    std::shared_lock lk(mu_);
    int i = slots_[slot];
    return i < 0 ? std::string() : nodes_[i];
  }

  std::vector<std::string> Replicas() const {
    std::shared_lock lk(mu_);
    return replicas_;
  }

  uint64_t Refreshes() const { return refreshes_.load(); }

  std::vector<std::string> KnownNodes() const {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    out.reserve(pools_.size());
    for (const auto& [a, _] : pools_) out.push_back(a);
    return out;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWaitSlice = std::chrono::milliseconds(100);  // how often the thread looks during a refresh

  // The end of one wait on a context: its deadline, or a long while without one (the callers loop).
  static Clock::time_point WaitLimit(const Context& ctx) {
    return ctx.Deadline().value_or(Clock::now() + std::chrono::hours(1));
  }

  Status EnsureLoaded(const Context& ctx) {
    if (loaded_.load()) return {};
    return Reload(ctx, true);
  }

  // ---- keeping the map current ----

  // The background thread: refreshes every interval, and sooner when a command asks, but never twice
  // within the minimum gap. It owns no reference to the client: Close or the destructor stops it.
  void RefreshLoop() {
    util::SetCurrentThreadName("tf-redis-slots");
    std::unique_lock lk(rmu_);
    auto next = Clock::now() + opt_.refresh_interval;
    while (!stop_) {
      auto due = next;
      if (requested_) due = std::min(due, last_start_ + opt_.refresh_min_gap);
      if (refreshing_ || Clock::now() < due) {
        rcv_.wait_until(lk, refreshing_ ? Clock::now() + kWaitSlice : due);
        continue;
      }
      requested_ = false;
      refreshing_ = true;
      auto start = last_start_ = Clock::now();
      lk.unlock();
      Status st = Fetch(stop_ctx_, opt_.refresh_node_timeout);
      FinishRefresh(start, st);
      lk.lock();
      next = Clock::now() + opt_.refresh_interval;
    }
  }

  void FinishRefresh(Clock::time_point start, const Status& st) {
    refreshes_.fetch_add(1);
    {
      std::lock_guard lk(rmu_);
      refreshing_ = false;
      done_since_ = std::max(done_since_, start);
      (void)st;
    }
    rcv_.notify_all();
  }

  // Asks the thread for a refresh soon, without waiting for it (after MOVED).
  void RequestRefresh() {
    {
      std::lock_guard lk(rmu_);
      requested_ = true;
    }
    rcv_.notify_all();
  }

  // Waits until a refresh that started after `since` has finished (the map then reflects the cluster
  // as it was after the caller's failure), or the context ends, or the client closes. Refreshes are
  // shared: however many callers wait, the thread reads the map at most once per minimum gap.
  void WaitRefreshSince(const Context& ctx, Clock::time_point since) {
    std::unique_lock lk(rmu_);
    while (done_since_ < since && !stop_ && !ctx.Done()) {
      if (!requested_) {
        requested_ = true;
        rcv_.notify_all();
      }
      WaitUntil(ctx, rcv_, lk, WaitLimit(ctx), [&] { return done_since_ >= since || stop_; });
    }
  }

  void StopRefresher() {
    {
      std::lock_guard lk(rmu_);
      stop_ = true;
    }
    stop_ctx_.Cancel();
    rcv_.notify_all();
    if (refresher_.joinable() && refresher_.get_id() != std::this_thread::get_id()) refresher_.join();
  }

  // Where to read the map, best first: the node that answered last time, the masters, their replicas,
  // the seeds and any other node seen; nodes whose last exchange failed go last.
  std::vector<std::string> Candidates() {
    std::vector<std::string> out;
    auto add = [&](const std::string& a) {
      if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    std::vector<std::shared_ptr<Pool>> known;
    {
      std::shared_lock lk(mu_);
      add(last_source_);
      for (const auto& n : nodes_) add(n);
      for (const auto& r : replicas_) add(r);
      for (const auto& a : opt_.addrs) add(a);
      for (const auto& [a, _] : pools_) add(a);
      std::stable_partition(out.begin(), out.end(), [&](const std::string& a) {
        auto it = pools_.find(a);
        return it == pools_.end() || !it->second->failing();
      });
    }
    return out;
  }

  // Reads CLUSTER SLOTS from the first candidate that answers. With a node timeout, each node gets at
  // most that long, so a dead node cannot hold the refresh up.
  Status Fetch(const Context& ctx, std::optional<std::chrono::nanoseconds> node_timeout) {
    errors::Error last("redis: no cluster address");
    Args slots{"CLUSTER", "SLOTS"};
    const Args* p = &slots;
    for (const auto& addr : Candidates()) {
      if (auto e = ctx.Err()) {
        last = *e;
        break;
      }
      auto pool = PoolFor(addr);
      if (!pool) return errors::Fail(pool.error());
      Context nctx = node_timeout ? ctx.WithTimeout(std::chrono::duration_cast<Clock::duration>(*node_timeout)) : ctx;
      auto r = (*pool)->RoundTrip(nctx, std::span<const Args* const>(&p, 1));
      if (!r) {
        last = r.error();
        continue;
      }
      const Reply& rep = (*r)[0];
      if (rep.IsError()) {
        last = errors::Error(rep.str);
        continue;
      }
      if (auto s = Apply(rep, addr); !s) {
        last = s.error();
        continue;
      }
      loaded_.store(true);
      return {};
    }
    return errors::Fail(last);
  }

  Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) {
    {
      std::shared_lock lk(mu_);
      if (closed_) return errors::Fail("redis: client is closed");
      auto it = pools_.find(addr);
      if (it != pools_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    if (closed_) return errors::Fail("redis: client is closed");
    auto& p = pools_[addr];
    if (!p) p = std::make_shared<Pool>(opt_.Node(addr));
    return p;
  }

  // "host:port" of a node entry of CLUSTER SLOTS ([host, port, id, ...]); "" when malformed.
  static std::string NodeAddr(const Reply& node, const std::string& from_host) {
    if (node.type != Reply::Type::kArray || node.elements.size() < 2 ||
        node.elements[1].type != Reply::Type::kInteger) {
      return {};
    }
    std::string host = node.elements[0].str;
    if (host.empty() || host == "?") host = from_host;
    return host.find(':') != std::string::npos && host.front() != '['
               ? fmt::format("[{}]:{}", host, node.elements[1].integer)
               : fmt::format("{}:{}", host, node.elements[1].integer);
  }

  // Builds the slot table from a CLUSTER SLOTS reply: masters serve the slots, replicas are kept as
  // further places to read the map from.
  Status Apply(const Reply& rep, const std::string& from) {
    if (rep.type != Reply::Type::kArray) return errors::Fail("redis: unexpected CLUSTER SLOTS reply");
    std::array<int, kSlots> table;
    table.fill(-1);
    std::vector<std::string> nodes;
    std::vector<std::string> replicas;
    std::string from_host = from.substr(0, from.rfind(':'));
    for (const auto& range : rep.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
      if (range.elements[0].type != Reply::Type::kInteger || range.elements[1].type != Reply::Type::kInteger) continue;
      int64_t lo = range.elements[0].integer, hi = range.elements[1].integer;
      if (lo < 0 || hi >= kSlots || lo > hi) continue;
      std::string addr = NodeAddr(range.elements[2], from_host);
      if (addr.empty()) continue;
      auto it = std::find(nodes.begin(), nodes.end(), addr);
      int idx = static_cast<int>(it - nodes.begin());
      if (it == nodes.end()) nodes.push_back(addr);
      for (int64_t s = lo; s <= hi; ++s) table[s] = idx;
      for (size_t k = 3; k < range.elements.size(); ++k) {
        std::string r = NodeAddr(range.elements[k], from_host);
        if (!r.empty() && std::find(replicas.begin(), replicas.end(), r) == replicas.end()) replicas.push_back(r);
      }
    }
    if (nodes.empty()) return errors::Fail("redis: cluster has no slots assigned");
    std::vector<std::shared_ptr<Pool>> pools;
    for (const auto& n : nodes) {
      auto p = PoolFor(n);
      if (!p) return errors::Fail(p.error());
      pools.push_back(*p);
    }
    std::vector<std::shared_ptr<Pool>> gone;
    {
      std::unique_lock lk(mu_);
      nodes_ = std::move(nodes);
      node_pools_ = std::move(pools);
      replicas_ = std::move(replicas);
      slots_ = table;
      last_source_ = from;
      gone = TakeAbsentPools();
    }
    for (auto& p : gone) (void)p->Close();
    return {};
  }

  // Under mu_, after a new map: removes the pools of nodes absent from it for several refreshes in a
  // row (seeds excepted), so that nodes replaced over time do not keep pools and sockets. A command
  // still holding one finishes, or fails on the closed pool before sending and goes to the slot's owner.
  std::vector<std::shared_ptr<Pool>> TakeAbsentPools() {
    std::vector<std::string> pooled;
    pooled.reserve(pools_.size());
    for (const auto& [a, _] : pools_) pooled.push_back(a);
    std::vector<std::shared_ptr<Pool>> gone;
    for (const auto& a : absent_.Next(pooled, nodes_, replicas_)) {
      auto it = pools_.find(a);
      gone.push_back(std::move(it->second));
      pools_.erase(it);
    }
    return gone;
  }

  // After MOVED: the slot now lives at addr.
  void SetSlot(uint16_t slot, const std::string& addr) {
    auto p = PoolFor(addr);
    if (!p) return;
    std::unique_lock lk(mu_);
    auto it = std::find(nodes_.begin(), nodes_.end(), addr);
    int idx = static_cast<int>(it - nodes_.begin());
    if (it == nodes_.end()) {
      nodes_.push_back(addr);
      node_pools_.push_back(*p);
    }
    slots_[slot] = idx;
  }

  std::vector<std::shared_ptr<Pool>> Masters() {
    std::shared_lock lk(mu_);
    std::vector<std::shared_ptr<Pool>> out;
    std::vector<bool> used(node_pools_.size(), false);
    for (int i : slots_) {
      if (i >= 0 && !used[i]) {
        used[i] = true;
        out.push_back(node_pools_[i]);
      }
    }
    return out;
  }

  // The pool serving the command's key (its first argument after the name), or any node.
  Result<std::shared_ptr<Pool>> Route(const Args& a) {
    {
      std::shared_lock lk(mu_);
      if (auto key = CommandKey(a)) {
        int i = slots_[KeySlot(*key)];
        if (i >= 0) return node_pools_[i];
      }
      if (!node_pools_.empty()) return node_pools_.front();
    }
    return PoolFor(opt_.addrs.front());
  }

  struct Target {
    std::shared_ptr<Pool> pool;
    bool asking = false;
  };

  // Follows one redirect; false when the reply was final.
  bool Follow(const Context& ctx, const Reply& rep, Target& t, bool& moved) {
    Redirect r = ParseRedirect(rep, t.pool->options().addr);
    switch (r.kind) {
      case Redirect::Kind::kMoved: {
        SetSlot(r.slot, r.addr);
        auto p = PoolFor(r.addr);
        if (!p) return false;
        t = Target{*p, false};
        moved = true;
        return true;
      }
      case Redirect::Kind::kAsk: {
        auto p = PoolFor(r.addr);
        if (!p) return false;
        t = Target{*p, true};
        return true;
      }
      case Redirect::Kind::kTryAgain:
        if (ctx.Done()) return false;
        SleepFor(ctx, std::chrono::milliseconds(20));
        return true;
      default: return false;
    }
  }

  // Whether a command that failed at its node may be tried once more elsewhere: nothing of it reached
  // the node, or running it twice changes nothing.
  static bool SafeToResend(const RoundTripInfo& info, std::span<const Args* const> cmds) {
    if (info.pool_closed) return true;
    if (!info.node_failed) return false;
    if (!info.maybe_sent) return true;
    return std::all_of(cmds.begin(), cmds.end(), [](const Args* a) { return ReadOnly(*a); });
  }

  std::vector<Result<Reply>> RunPlain(const Context& ctx, std::span<const Args* const> cmds) {
    size_t n = cmds.size();
    std::vector<Result<Reply>> out(n, errors::Fail("redis: command not sent"));
    std::vector<Target> targets(n);
    std::vector<bool> retried(n, false);
    std::vector<size_t> pending;
    for (size_t i = 0; i < n; ++i) {
      auto p = Route(*cmds[i]);
      if (!p) {
        out[i] = errors::Fail(p.error());
        continue;
      }
      targets[i].pool = *p;
      pending.push_back(i);
    }
    for (int round = 0; !pending.empty(); ++round) {
      // One exchange per node; ASK targets get ASKING before the command.
      std::vector<std::pair<Pool*, std::vector<size_t>>> groups;
      for (size_t i : pending) {
        Pool* pool = targets[i].pool.get();
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == pool; });
        if (it == groups.end()) {
          groups.push_back({pool, {}});
          it = groups.end() - 1;
        }
        it->second.push_back(i);
      }
      std::vector<size_t> again;
      // Commands to try once more after a refresh; `unreachable`: their node failed (retry only on a
      // new owner), else the node refused them for the cluster's state.
      std::vector<std::pair<size_t, bool>> stale;
      std::optional<Clock::time_point> failed_at;
      bool moved = false;
      for (auto& [pool, idx] : groups) {
        std::vector<const Args*> send;
        for (size_t i : idx) {
          if (targets[i].asking) send.push_back(&kAsking);
          send.push_back(cmds[i]);
        }
        RoundTripInfo info;
        auto r = pool->RoundTrip(ctx, send, &info);
        if (!r) {
          if ((info.node_failed || info.pool_closed) && !failed_at) failed_at = Clock::now();
          for (size_t i : idx) {
            out[i] = errors::Fail(r.error());
            if (!retried[i] && SafeToResend(info, std::span<const Args* const>(&cmds[i], 1)))
              stale.push_back({i, true});
          }
          continue;
        }
        size_t at = 0;
        for (size_t i : idx) {
          if (targets[i].asking) ++at;
          Reply& rep = (*r)[at++];
          if (!retried[i] && RetryableStateError(rep)) {
            if (!failed_at) failed_at = Clock::now();
            out[i] = std::move(rep);
            stale.push_back({i, false});
          } else if (round < kMaxRedirects && Follow(ctx, rep, targets[i], moved)) {
            again.push_back(i);
          } else {
            out[i] = std::move(rep);
          }
        }
      }
      if (moved) RequestRefresh();
      if (!stale.empty() && !ctx.Done()) {
        WaitRefreshSince(ctx, *failed_at);
        for (auto [i, unreachable] : stale) {
          retried[i] = true;
          auto p = Route(*cmds[i]);
          if (!p || (unreachable && p->get() == targets[i].pool.get())) continue;  // keep the first error
          targets[i] = Target{*p, false};
          again.push_back(i);
        }
      }
      pending = std::move(again);
    }
    return out;
  }

  // One MULTI/EXEC per slot group; a group is retried whole after MOVED or ASK (the server then
  // discarded the transaction), and once after a refresh when its node failed before it can have run
  // (or it only reads) or refused it for the cluster's state.
  std::vector<Result<Reply>> RunTx(const Context& ctx, std::span<const Args* const> cmds) {
    size_t n = cmds.size();
    std::vector<Result<Reply>> out(n, errors::Fail("redis: command not sent"));
    std::vector<std::pair<int, std::vector<size_t>>> groups;  // slot (-1 without key), indices
    for (size_t i = 0; i < n; ++i) {
      auto key = CommandKey(*cmds[i]);
      int slot = key ? KeySlot(*key) : -1;
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == slot; });
      if (it == groups.end()) {
        groups.push_back({slot, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(i);
    }
    for (auto& [slot, idx] : groups) {
      std::vector<const Args*> group;
      for (size_t i : idx) group.push_back(cmds[i]);
      auto first = Route(*group.front());
      if (!first) {
        for (size_t i : idx) out[i] = errors::Fail(first.error());
        continue;
      }
      Target t{*first, false};
      bool retried = false;
      // Refreshes the map and points t at the slot's owner; false when the group is not to be sent again.
      auto refresh_and_reroute = [&](bool unreachable) {
        if (retried || ctx.Done()) return false;
        retried = true;
        WaitRefreshSince(ctx, Clock::now());
        auto p = Route(*group.front());
        if (!p || (unreachable && p->get() == t.pool.get())) return false;
        t = Target{*p, false};
        return true;
      };
      for (int round = 0;; ++round) {
        auto send = WrapTx(group, t.asking);
        RoundTripInfo info;
        auto r = t.pool->RoundTrip(ctx, send, &info);
        if (!r) {
          if (SafeToResend(info, group) && refresh_and_reroute(true)) continue;
          for (size_t i : idx) out[i] = errors::Fail(r.error());
          break;
        }
        auto replies = UnwrapTx(*r, group.size(), t.asking);
        if (std::any_of(replies.begin(), replies.end(), RetryableStateError) && refresh_and_reroute(false)) continue;
        bool moved = false;
        bool retry = false;
        if (round < kMaxRedirects) {
          for (const auto& rep : replies) {
            if (ParseRedirect(rep, t.pool->options().addr).kind != Redirect::Kind::kNone) {
              retry = Follow(ctx, rep, t, moved);
              break;
            }
          }
        }
        if (moved) RequestRefresh();
        if (retry) continue;
        for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move(replies[k]);
        break;
      }
    }
    return out;
  }

  ClientOptions opt_;
  mutable std::shared_mutex mu_;                        // the map and the pools; never held across a network exchange
  std::map<std::string, std::shared_ptr<Pool>> pools_;  // every node seen, less those absent for a while
  AbsentNodes absent_;                                  // counts for pools_, under mu_
  std::vector<std::string> nodes_;                      // masters of the slot map
  std::vector<std::shared_ptr<Pool>> node_pools_;
  std::vector<std::string> replicas_;
  std::string last_source_;  // the node the map was last read from
  std::array<int, kSlots> slots_;
  bool closed_ = false;
  std::atomic<bool> loaded_{false};

  // Refresh state, guarded by rmu_ (never held across a network exchange either).
  std::mutex rmu_;
  std::condition_variable rcv_;
  bool stop_ = false;
  bool refreshing_ = false;  // one refresh at a time, by the thread or a caller of Reload
  bool requested_ = false;   // a command asked for one
  Clock::time_point last_start_{};
  Clock::time_point done_since_{};  // start time of the latest finished refresh
  std::atomic<uint64_t> refreshes_{0};
  Context stop_ctx_ = Context::Background().WithCancel();
  std::thread refresher_;  // started last, after every member it uses
};
}  // namespace

bool IsClusterStateError(std::string_view e) {
  for (std::string_view p : {"CLUSTERDOWN", "MASTERDOWN", "LOADING", "READONLY"}) {
    if (e.starts_with(p) && (e.size() == p.size() || e[p.size()] == ' ')) return true;
  }
  return false;
}

RedisClusterClient::RedisClusterClient(const ClientOptions& opt)
    : CommandClient(std::make_shared<ClusterBackend>(opt)) {}

namespace {
ClusterBackend& Cluster(const RedisClusterClient& c) {
  return static_cast<ClusterBackend&>(const_cast<RedisClusterClient&>(c).backend());
}
}  // namespace

Status RedisClusterClient::Reload(const Context& ctx) { return Cluster(*this).Reload(ctx); }
std::string RedisClusterClient::NodeForSlot(uint16_t slot) const { return Cluster(*this).NodeForSlot(slot); }
std::vector<std::string> RedisClusterClient::Replicas() const { return Cluster(*this).Replicas(); }
std::vector<std::string> RedisClusterClient::KnownNodes() const { return Cluster(*this).KnownNodes(); }
uint64_t RedisClusterClient::Refreshes() const { return Cluster(*this).Refreshes(); }

}  // namespace service::redisdb
