#include "service/init/redisdb/redis_cluster.h"

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace service::redisdb {

namespace {

constexpr int kMaxRedirects = 8;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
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

class ClusterBackend final : public Backend {
 public:
  explicit ClusterBackend(ClientOptions opt) : opt_(std::move(opt)) { slots_.fill(-1); }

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
    for (auto& p : pools) (void)p->Close();
    return {};
  }

  Status Reload(const Context& ctx) {
    uint64_t seen = generation_.load();
    std::lock_guard reload(reload_mu_);
    if (generation_.load() != seen && loaded_.load()) return {};  // another caller just did it
    std::vector<std::string> addrs = opt_.addrs;
    {
      std::shared_lock lk(mu_);
      for (const auto& [a, _] : pools_) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
    }
    errors::Error last("redis: no cluster address");
    for (const auto& addr : addrs) {
      auto pool = PoolFor(addr);
      if (!pool) return errors::Fail(pool.error());
      Args slots{"CLUSTER", "SLOTS"};
      const Args* p = &slots;
      auto r = (*pool)->RoundTrip(ctx, std::span<const Args* const>(&p, 1));
      if (!r) {
        last = r.error();
        if (ctx.Done()) break;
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
      generation_.fetch_add(1);
      loaded_.store(true);
      return {};
    }
    return errors::Fail(last);
  }

  std::string NodeForSlot(uint16_t slot) const {
    std::shared_lock lk(mu_);
    int i = slots_[slot];
    return i < 0 ? std::string() : nodes_[i];
  }

 private:
  Status EnsureLoaded(const Context& ctx) {
    if (loaded_.load()) return {};
    return Reload(ctx);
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

  // Builds the slot table from a CLUSTER SLOTS reply (masters only).
  Status Apply(const Reply& rep, const std::string& from) {
    if (rep.type != Reply::Type::kArray) return errors::Fail("redis: unexpected CLUSTER SLOTS reply");
    std::array<int, kSlots> table;
    table.fill(-1);
    std::vector<std::string> nodes;
    std::string from_host = from.substr(0, from.rfind(':'));
    for (const auto& range : rep.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
      const Reply& master = range.elements[2];
      if (range.elements[0].type != Reply::Type::kInteger || range.elements[1].type != Reply::Type::kInteger ||
          master.type != Reply::Type::kArray || master.elements.size() < 2) {
        continue;
      }
      int64_t lo = range.elements[0].integer, hi = range.elements[1].integer;
      if (lo < 0 || hi >= kSlots || lo > hi) continue;
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = from_host;
      std::string addr = host.find(':') != std::string::npos && host.front() != '['
                             ? fmt::format("[{}]:{}", host, master.elements[1].integer)
                             : fmt::format("{}:{}", host, master.elements[1].integer);
      auto it = std::find(nodes.begin(), nodes.end(), addr);
      int idx = static_cast<int>(it - nodes.begin());
      if (it == nodes.end()) nodes.push_back(addr);
      for (int64_t s = lo; s <= hi; ++s) table[s] = idx;
    }
    if (nodes.empty()) return errors::Fail("redis: cluster has no slots assigned");
    std::vector<std::shared_ptr<Pool>> pools;
    for (const auto& n : nodes) {
      auto p = PoolFor(n);
      if (!p) return errors::Fail(p.error());
      pools.push_back(*p);
    }
    std::unique_lock lk(mu_);
    nodes_ = std::move(nodes);
    node_pools_ = std::move(pools);
    slots_ = table;
    return {};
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
      if (a.size() >= 2) {
        int i = slots_[KeySlot(a[1])];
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
  bool Follow(const Context& ctx, const Reply& rep, Target& t, bool& reload) {
    Redirect r = ParseRedirect(rep, t.pool->options().addr);
    switch (r.kind) {
      case Redirect::Kind::kMoved: {
        SetSlot(r.slot, r.addr);
        auto p = PoolFor(r.addr);
        if (!p) return false;
        t = Target{*p, false};
        reload = true;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      default:
        return false;
    }
  }

  std::vector<Result<Reply>> RunPlain(const Context& ctx, std::span<const Args* const> cmds) {
    size_t n = cmds.size();
    std::vector<Result<Reply>> out(n, errors::Fail("redis: command not sent"));
    std::vector<Target> targets(n);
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
      bool reload = false;
      for (auto& [pool, idx] : groups) {
        std::vector<const Args*> send;
        for (size_t i : idx) {
          if (targets[i].asking) send.push_back(&kAsking);
          send.push_back(cmds[i]);
        }
        auto r = pool->RoundTrip(ctx, send);
        if (!r) {
          for (size_t i : idx) out[i] = errors::Fail(r.error());
          continue;
        }
        size_t at = 0;
        for (size_t i : idx) {
          if (targets[i].asking) ++at;
          Reply& rep = (*r)[at++];
          if (round < kMaxRedirects && Follow(ctx, rep, targets[i], reload)) {
            again.push_back(i);
          } else {
            out[i] = std::move(rep);
          }
        }
      }
      if (reload) (void)Reload(ctx);
      pending = std::move(again);
    }
    return out;
  }

  // One MULTI/EXEC per slot group; a group is retried whole after MOVED or ASK (the server then
  // discarded the transaction).
  std::vector<Result<Reply>> RunTx(const Context& ctx, std::span<const Args* const> cmds) {
    size_t n = cmds.size();
    std::vector<Result<Reply>> out(n, errors::Fail("redis: command not sent"));
    std::vector<std::pair<int, std::vector<size_t>>> groups;  // slot (-1 without key), indices
    for (size_t i = 0; i < n; ++i) {
      int slot = cmds[i]->size() >= 2 ? KeySlot((*cmds[i])[1]) : -1;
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
      for (int round = 0;; ++round) {
        auto send = WrapTx(group, t.asking);
        auto r = t.pool->RoundTrip(ctx, send);
        if (!r) {
          for (size_t i : idx) out[i] = errors::Fail(r.error());
          break;
        }
        auto replies = UnwrapTx(*r, group.size(), t.asking);
        bool reload = false;
        bool retry = false;
        if (round < kMaxRedirects) {
          for (const auto& rep : replies) {
            if (ParseRedirect(rep, t.pool->options().addr).kind != Redirect::Kind::kNone) {
              retry = Follow(ctx, rep, t, reload);
              break;
            }
          }
        }
        if (reload) (void)Reload(ctx);
        if (retry) continue;
        for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move(replies[k]);
        break;
      }
    }
    return out;
  }

  ClientOptions opt_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;  // every node seen
  std::vector<std::string> nodes_;                       // masters of the slot map
  std::vector<std::shared_ptr<Pool>> node_pools_;
  std::array<int, kSlots> slots_;
  bool closed_ = false;
  std::mutex reload_mu_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> loaded_{false};
};

}  // namespace

RedisClusterClient::RedisClusterClient(const ClientOptions& opt) : CommandClient(std::make_shared<ClusterBackend>(opt)) {}

Status RedisClusterClient::Reload(const Context& ctx) { return static_cast<ClusterBackend&>(backend()).Reload(ctx); }

std::string RedisClusterClient::NodeForSlot(uint16_t slot) const {
  return static_cast<ClusterBackend&>(const_cast<RedisClusterClient*>(this)->backend()).NodeForSlot(slot);
}

}  // namespace service::redisdb
