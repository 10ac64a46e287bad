// A 3-master, 3-replica cluster of our own on free loopback ports: a master is killed (SIGKILL) while
// commands run on every slot range, its replica takes over, and later the old master comes back as a
// replica. The client must follow the cluster without a restart. A second cluster loses a node for
// good: the client must close that node's pool.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "tests/integration/redisdb/raw.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

extern char** environ;

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using redisdb_test::Raw;

// Runs a program; returns its pid (or -1). Output goes to the file given.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a child up to the limit; kills it when it is still running then.
int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  if (auto status = tabfill::testing::ChildExit(pid, limit)) return *status;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

template <typename F>
bool WaitFor(std::chrono::milliseconds limit, F&& ok) {
  return tabfill::testing::Eventually(std::forward<F>(ok), limit);
}

// A command on a fresh connection; an error reply when the node cannot be reached.
Reply Ask(const std::string& addr, const std::vector<std::string>& args) {
  try {
    Raw r(addr);
    return r.Cmd(args);
  } catch (const std::exception& e) {
    Reply out;
    out.type = Reply::Type::kError;
    out.str = e.what();
    return out;
  }
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Whether `node`'s CLUSTER SLOTS names `addr` (as a master or a replica of some range).
bool SlotsName(const std::string& node, const std::string& addr) {
  Reply slots = Ask(node, {"CLUSTER", "SLOTS"});
  for (const auto& range : slots.elements) {
    for (size_t i = 2; i < range.elements.size(); ++i) {
      const auto& n = range.elements[i].elements;
      if (n.size() >= 2 && Addr(static_cast<int>(n[1].integer)) == addr) return true;
    }
  }
  return false;
}

class LocalCluster {
 public:
  ~LocalCluster() { Stop(); }

  // Six nodes; the first three become masters, each of the others a replica of one of them.
  ::testing::AssertionResult Start() {
    char tmpl[] = "redisdb-failover-XXXXXX";
    auto base = std::filesystem::temp_directory_path() / tmpl;
    std::string b = base.string();
    if (!mkdtemp(b.data())) return ::testing::AssertionFailure() << "mkdtemp failed";
    dir_ = b;
    for (int i = 0; i < 6; ++i) {
      ports_.push_back(0);
      pids_.push_back(-1);
      // Another process can take a port between the check and the node's bind: the node is then
      // started again on other ports.
      for (int tries = 0;; ++tries) {
        std::vector<int> taken;
        for (int j = 0; j < i; ++j) taken.insert(taken.end(), {ports_[j], ports_[j] + 10000});
        ports_[i] = tabfill::testing::FreeClusterPort(taken);
        std::filesystem::create_directories(NodeDir(i));
        if (StartNode(i)) break;
        Kill(i);
        if (tries == 9) return ::testing::AssertionFailure() << "cannot start redis-server on port " << ports_[i];
      }
    }
    std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
    for (int p : ports_) create.push_back(Addr(p));
    for (std::string a : {"--cluster-replicas", "1", "--cluster-yes"}) create.push_back(a);
    pid_t cli = Spawn(create, dir_ + "/create.log");
    if (cli < 0 || WaitChild(cli, 30s) != 0) return ::testing::AssertionFailure() << "cluster create failed";
    // Every node sees a healthy cluster with three replicas, and every replica is in sync with its master.
    bool ready = WaitFor(30s, [&] {
      for (int i = 0; i < 6; ++i) {
        auto info = Ask(Addr(ports_[i]), {"CLUSTER", "INFO"}).str;
        if (info.find("cluster_state:ok") == std::string::npos ||
            info.find("cluster_known_nodes:6") == std::string::npos) {
          return false;
        }
        auto nodes = Ask(Addr(ports_[i]), {"CLUSTER", "NODES"}).str;
        int slaves = 0;
        for (size_t at = 0; (at = nodes.find("slave", at)) != std::string::npos; at += 5) ++slaves;
        if (slaves != 3) return false;
        auto role = Ask(Addr(ports_[i]), {"INFO", "replication"}).str;
        if (role.find("role:slave") != std::string::npos && role.find("master_link_status:up") == std::string::npos) {
          return false;
        }
      }
      return true;
    });
    if (!ready) return ::testing::AssertionFailure() << "cluster did not become ready";
    return ::testing::AssertionSuccess();
  }

  bool StartNode(int i) {
    std::vector<std::string> argv = {"redis-server",
                                     "--port",
                                     std::to_string(ports_[i]),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     NodeDir(i),
                                     "--cluster-enabled",
                                     "yes",
                                     "--cluster-config-file",
                                     "nodes.conf",
                                     "--cluster-node-timeout",
                                     "1000",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    pids_[i] = Spawn(argv, NodeDir(i) + "/redis.log");
    if (pids_[i] < 0) return false;
    return WaitFor(10s, [&] { return Ask(Addr(ports_[i]), {"PING"}).str == "PONG"; });
  }

  void Kill(int i) {
    if (pids_[i] <= 0) return;
    kill(pids_[i], SIGKILL);
    waitpid(pids_[i], nullptr, 0);
    pids_[i] = -1;
  }

  void Stop() {
    for (pid_t p : pids_) {
      if (p > 0) kill(p, SIGTERM);
    }
    for (pid_t& p : pids_) {
      if (p > 0) WaitChild(p, 5s);
      p = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  int Index(const std::string& addr) const {
    for (int i = 0; i < 6; ++i) {
      if (Addr(ports_[i]) == addr) return i;
    }
    return -1;
  }
  std::string addr(int i) const { return Addr(ports_[i]); }
  std::string NodeDir(int i) const { return dir_ + "/n" + std::to_string(ports_[i]); }
  std::vector<std::string>& extra_args() { return extra_; }

 private:
  std::string dir_;
  std::vector<int> ports_;
  std::vector<pid_t> pids_;
  std::vector<std::string> extra_;
};

// Threads running HSET then HGET over keys of every slot range, recording each outcome.
class Workload {
 public:
  struct Op {
    Clock::time_point start, end;
    int range;          // index of the master that served the key when the run began
    std::string error;  // empty on success
  };

  Workload(std::shared_ptr<Client> client, std::vector<std::string> keys, std::vector<int> ranges)
      : client_(std::move(client)), keys_(std::move(keys)), ranges_(std::move(ranges)) {}
  ~Workload() { Stop(); }

  void Start(int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, threads] {
        for (size_t i = t; !stop_; i += threads) {
          size_t k = i % keys_.size();
          Op op;
          op.range = ranges_[k];
          op.start = Clock::now();
          auto ctx = Context::Background().WithTimeout(5s);
          std::string v = std::to_string(i);
          auto w = client_->HSet(ctx, keys_[k], {"f", v});
          if (!w) {
            op.error = "HSET: " + w.error().Message();
          } else {
            auto r = client_->HGet(ctx, keys_[k], "f");
            if (!r) {
              op.error = "HGET: " + r.error().Message();
            } else if (*r != v) {
              op.error = "HGET read " + *r + " after writing " + v;
            }
          }
          op.end = Clock::now();
          std::lock_guard lk(mu_);
          ops_.push_back(std::move(op));
        }
      });
    }
  }

  // Commands on the range that succeeded and were started after `since`.
  int SucceededSince(int range, Clock::time_point since) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(ops_.begin(), ops_.end(), [&](const Op& op) {
      return op.range == range && op.start > since && op.error.empty();
    }));
  }

  std::vector<Op> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lk(mu_);
    return ops_;
  }

 private:
  std::shared_ptr<Client> client_;
  std::vector<std::string> keys_;
  std::vector<int> ranges_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Op> ops_;
};

// Threads of this process carrying the refresh thread's name.
int RefreshThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tf-redis-slots") ++n;
  }
  closedir(d);
  return n;
}

std::string Role(const std::string& addr) {
  auto r = Ask(addr, {"ROLE"});
  if (r.type != Reply::Type::kArray || r.elements.empty()) return "";
  return r.elements[0].str;
}

TEST(RedisClusterFailover, ClientFollowsAPromotedReplicaAndTheReturningMaster) {
  LocalCluster cluster;
  // With full coverage required (the default) every node refuses every command while a master is
  // down and not yet replaced; this setting lets the other ranges keep serving, which is what the
  // client must not spoil.
  cluster.extra_args() = {"--cluster-require-full-coverage", "no",
                          // a loaded machine must not stop the replica from taking over
                          "--cluster-replica-validity-factor", "0"};
  ASSERT_TRUE(cluster.Start());

  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = std::vector<std::string>{cluster.addr(0), cluster.addr(1), cluster.addr(2)};
  int threads_before = RefreshThreads();
  auto busy = NewRedisDB(cfg);
  ASSERT_TRUE(busy.has_value()) << busy.error().Message();
  auto idle = NewRedisDB(cfg);  // sends nothing after start: only the background refresh can update it
  ASSERT_TRUE(idle.has_value()) << idle.error().Message();
  EXPECT_EQ(RefreshThreads(), threads_before + 2);
  auto* cl = dynamic_cast<RedisClusterClient*>(busy->client.get());
  auto* idle_cl = dynamic_cast<RedisClusterClient*>(idle->client.get());
  ASSERT_NE(cl, nullptr);
  ASSERT_NE(idle_cl, nullptr);

  // 1,000 keys over every slot range; each remembers the master serving it now.
  std::vector<std::string> keys;
  std::vector<int> ranges;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("failover:" + std::to_string(i));
    int owner = cluster.Index(cl->NodeForSlot(KeySlot(keys.back())));
    ASSERT_GE(owner, 0) << keys.back();
    ranges.push_back(owner);
  }
  for (int m = 0; m < 3; ++m) ASSERT_NE(std::count(ranges.begin(), ranges.end(), m), 0) << "no key on master " << m;

  // The victim: master 0; its replica from the cluster's own view.
  int victim = 0;
  uint16_t victim_slot = 0;
  while (cluster.Index(cl->NodeForSlot(victim_slot)) != victim) ++victim_slot;
  int heir = -1;
  for (int i = 3; i < 6; ++i) {
    auto info = Ask(cluster.addr(i), {"INFO", "replication"}).str;
    if (info.find("master_port:" + cluster.addr(victim).substr(10) + "\r") != std::string::npos) heir = i;
  }
  ASSERT_GE(heir, 0) << "no replica of the victim";

  Workload load(busy->client, keys, ranges);
  load.Start(4);
  ASSERT_TRUE(WaitFor(5s, [&] { return load.SucceededSince(victim, {}) >= 20; })) << "no load on the victim";
  // The replicas were learned from the map, as places to read it from (the cluster names a replica
  // there once it has replicated something).
  EXPECT_TRUE(WaitFor(5s,
                      [&] {
                        auto r = cl->Replicas();
                        return r.size() == 3 && std::find(r.begin(), r.end(), cluster.addr(heir)) != r.end();
                      }))
      << cl->Replicas().size() << " replicas known";

  // Phase 1: SIGKILL the victim and wait for its replica to be promoted.
  auto killed_at = Clock::now();
  uint64_t refreshes_at_kill = cl->Refreshes();
  cluster.Kill(victim);
  ASSERT_TRUE(WaitFor(20s, [&] { return Role(cluster.addr(heir)) == "master"; })) << "replica not promoted";
  auto promoted_at = Clock::now();
  // Commands on the victim's range from 2 s after the promotion on must all succeed: wait for enough.
  EXPECT_TRUE(WaitFor(20s, [&] { return load.SucceededSince(victim, promoted_at + 2s) >= 50; }))
      << "the victim's range did not serve again";
  auto phase1_end = Clock::now();
  uint64_t refreshes_in_outage = cl->Refreshes() - refreshes_at_kill;

  // The idle client saw the change through its background refresh alone.
  EXPECT_TRUE(WaitFor(5s, [&] { return idle_cl->NodeForSlot(victim_slot) == cluster.addr(heir); }))
      << "idle client still maps the slot to " << idle_cl->NodeForSlot(victim_slot);
  EXPECT_EQ(cl->NodeForSlot(victim_slot), cluster.addr(heir));

  // Phase 2: the old master comes back (same port and node file) and rejoins as a replica.
  ASSERT_TRUE(cluster.StartNode(victim));
  ASSERT_TRUE(WaitFor(20s, [&] {
    auto info = Ask(cluster.addr(victim), {"INFO", "replication"}).str;
    return info.find("role:slave") != std::string::npos && info.find("master_link_status:up") != std::string::npos;
  })) << "old master did not rejoin as a replica";
  auto rejoined_at = Clock::now();
  EXPECT_TRUE(WaitFor(10s, [&] {
    auto r = cl->Replicas();
    return std::find(r.begin(), r.end(), cluster.addr(victim)) != r.end();
  })) << "the returning node was not found by the refresh";
  EXPECT_TRUE(WaitFor(10s, [&] { return load.SucceededSince(victim, rejoined_at) >= 50; }))
      << "the victim's range stopped serving after the old master returned";
  auto ops = load.Stop();

  // What the commands saw.
  struct Count {
    int ok = 0, failed = 0;
    std::string first_error;
  };
  std::map<std::string, Count> seen;
  auto note = [&](const std::string& what, const Workload::Op& op) {
    auto& c = seen[what];
    if (op.error.empty()) {
      ++c.ok;
    } else if (c.failed++ == 0) {
      c.first_error = op.error;
    }
  };
  Clock::duration slowest_other{};
  std::optional<Clock::time_point> last_victim_failure, first_victim_success;
  for (const auto& op : ops) {
    if (op.range == victim && op.start > killed_at && op.end < phase1_end) {
      if (!op.error.empty()) last_victim_failure = std::max(last_victim_failure.value_or(op.end), op.end);
      if (op.error.empty() && op.start > promoted_at) {
        first_victim_success = std::min(first_victim_success.value_or(op.end), op.end);
      }
    }
    if (op.range != victim) {
      note("other ranges, whole run", op);
      slowest_other = std::max(slowest_other, op.end - op.start);
    } else if (op.end < killed_at) {
      note("victim range, before the kill", op);
    } else if (op.start > promoted_at + 2s && op.end <= phase1_end) {
      note("victim range, from 2 s after the promotion", op);
    } else if (op.start > phase1_end) {
      note("victim range, old master returning", op);
    }
  }
  for (const auto& [what, c] : seen) {
    EXPECT_EQ(c.failed, 0) << what << ": " << c.failed << " failed, " << c.ok << " ok; first: " << c.first_error;
    EXPECT_GT(c.ok, 0) << what;
  }
  EXPECT_EQ(seen.size(), 4u);

  // The outage did not become a storm of refreshes: at most one per minimum gap, plus the periodic ones.
  auto outage = std::chrono::duration<double>(phase1_end - killed_at).count();
  EXPECT_LE(refreshes_in_outage, static_cast<uint64_t>(outage / 0.2 + outage / 2 + 3)) << "over " << outage << " s";
  std::cout << "promotion " << std::chrono::duration<double>(promoted_at - killed_at).count() << " s after the kill; "
            << "rejoined " << std::chrono::duration<double>(rejoined_at - phase1_end).count() << " s after restart; "
            << "on the victim's range, last failure "
            << std::chrono::duration<double>(last_victim_failure.value_or(promoted_at) - promoted_at).count()
            << " s and first success after it "
            << std::chrono::duration<double>(first_victim_success.value_or(promoted_at) - promoted_at).count()
            << " s after the promotion was seen; " << refreshes_in_outage << " refreshes in " << outage
            << " s; slowest command on other ranges "
            << std::chrono::duration<double, std::milli>(slowest_other).count() << " ms; " << ops.size()
            << " operations\n";

  // Closing stops each client's refresh thread.
  busy->release();
  idle->release();
  EXPECT_EQ(RefreshThreads(), threads_before);
}

// Connections of ordinary clients on a node (its master link and the asking connection excluded).
int ClientConnections(const std::string& addr) {
  std::string list = Ask(addr, {"CLIENT", "LIST"}).str;
  int n = 0;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string_view line(list.data() + at, end - at);
    if (line.find(" flags=N ") != std::string_view::npos && line.find(" cmd=client|list ") == std::string_view::npos)
      ++n;
    at = end + 1;
  }
  return n;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A master is failed over to its replica and stays as a replica (its pool is kept), then leaves the
// cluster: forgotten by every other node and reset. A few refreshes later the client has closed its
// pool, and the node sees the client's connections go; the cluster keeps serving every range.
TEST(RedisClusterFailover, ClientClosesThePoolOfANodeThatLeftTheCluster) {
  LocalCluster cluster;
  cluster.extra_args() = {"--cluster-require-full-coverage", "no", "--cluster-replica-validity-factor", "0"};
  ASSERT_TRUE(cluster.Start());

  ClientOptions opt;
  opt.addrs = {cluster.addr(2)};  // the only seed
  opt.pool_size = 4;
  opt.dial_timeout = opt.read_timeout = opt.write_timeout = 2s;
  // Three refreshes of absence close a pool: a second apart, longer than a node is left out of the map
  // while a manual failover turns it into a replica.
  opt.refresh_interval = 1s;
  opt.refresh_min_gap = 50ms;
  RedisClusterClient client(opt);
  auto ctx = [] { return Context::Background().WithTimeout(5s); };
  ASSERT_TRUE(client.Reload(ctx()).has_value());

  // One key per master; writing and reading them leaves connections in each master's pool.
  std::vector<std::string> keys(3);
  for (int i = 0; std::count(keys.begin(), keys.end(), "") > 0; ++i) {
    std::string k = "leave:" + std::to_string(i);
    int owner = cluster.Index(client.NodeForSlot(KeySlot(k)));
    ASSERT_TRUE(owner >= 0 && owner < 3) << k;
    if (keys[owner].empty()) keys[owner] = k;
  }
  auto every_key_works = [&] {
    for (const auto& k : keys) {
      auto w = client.Set(ctx(), k, Value(k), 0ns);
      if (!w) return ::testing::AssertionFailure() << "SET " << k << ": " << w.error().Message();
      auto r = client.Get(ctx(), k);
      if (!r || *r != k) return ::testing::AssertionFailure() << "GET " << k << ": " << (r ? *r : r.error().Message());
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(every_key_works());

  int victim = 0;
  int heir = -1;
  for (int i = 3; i < 6; ++i) {
    auto info = Ask(cluster.addr(i), {"INFO", "replication"}).str;
    if (info.find("master_port:" + cluster.addr(victim).substr(10) + "\r") != std::string::npos) heir = i;
  }
  ASSERT_GE(heir, 0) << "no replica of the victim";
  ASSERT_TRUE(Contains(client.KnownNodes(), cluster.addr(victim)));
  ASSERT_GE(ClientConnections(cluster.addr(victim)), 1);

  // The heir takes over; the victim, now its replica, is named by the map and keeps its pool.
  ASSERT_EQ(Ask(cluster.addr(heir), {"CLUSTER", "FAILOVER"}).str, "OK");
  // The victim replicates and every node names it in its map before the count starts: until then a node
  // may leave it out, and the client is right to treat it as gone.
  ASSERT_TRUE(WaitFor(20s, [&] {
    if (Role(cluster.addr(victim)) != "slave" || client.NodeForSlot(KeySlot(keys[victim])) != cluster.addr(heir) ||
        !Contains(client.Replicas(), cluster.addr(victim))) {
      return false;
    }
    auto info = Ask(cluster.addr(victim), {"INFO", "replication"}).str;
    if (info.find("master_link_status:up") == std::string::npos) return false;
    for (int i = 0; i < 6; ++i) {
      if (i != victim && !SlotsName(cluster.addr(i), cluster.addr(victim))) return false;
    }
    return true;
  })) << "failover not seen";
  uint64_t seen_at = client.Refreshes();
  ASSERT_TRUE(WaitFor(20s, [&] { return client.Refreshes() >= seen_at + 6; }));
  EXPECT_TRUE(Contains(client.KnownNodes(), cluster.addr(victim))) << "a replica's pool was closed";
  EXPECT_TRUE(WaitFor(5s, [&] { return ClientConnections(cluster.addr(victim)) >= 1; }));

  // The victim leaves: every other node forgets it, and it forgets them.
  std::string id = Ask(cluster.addr(victim), {"CLUSTER", "MYID"}).str;
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 6; ++i) {
    if (i == victim) continue;
    ASSERT_EQ(Ask(cluster.addr(i), {"CLUSTER", "FORGET", id}).str, "OK") << cluster.addr(i);
  }
  ASSERT_EQ(Ask(cluster.addr(victim), {"CLUSTER", "RESET", "SOFT"}).str, "OK");
  EXPECT_TRUE(WaitFor(10s, [&] { return !Contains(client.Replicas(), cluster.addr(victim)); }));
  EXPECT_TRUE(WaitFor(10s, [&] { return !Contains(client.KnownNodes(), cluster.addr(victim)); }))
      << "the pool of a node gone from the map was kept";
  EXPECT_TRUE(WaitFor(10s, [&] { return ClientConnections(cluster.addr(victim)) == 0; }))
      << ClientConnections(cluster.addr(victim)) << " connections left on the node that left";

  // The rest keep their pools (the seed, the masters) and the cluster serves every key.
  auto known = client.KnownNodes();
  for (int i : {1, 2, heir}) EXPECT_TRUE(Contains(known, cluster.addr(i))) << cluster.addr(i);
  EXPECT_TRUE(every_key_works());
  EXPECT_TRUE(client.Close().has_value());
}

}  // namespace
}  // namespace service::redisdb
