// FindByID and SaveOne against the stack's MongoDB, from 1 and 4 threads.
//   bash scripts/stack/up.sh DIR mongo
//   TABFILL_STACK_ENV=DIR/stack.env ./build/bench/mongodb/bench_mongodb
// Baselines in the same run: a bare libmongoc find_one / insert_one on a pooled client (the wire and
// server cost without the helpers' mapping and deadline handling).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include "service/init/mongodb/mongodb.h"
#include "tests/support/stack_env.h"

namespace mongodb = service::mongodb;
using service::Context;
using service::Document;

namespace {

// Times lookups by id and single inserts, each through the mongodb helpers and again through
// direct libmongoc calls on the same server. The first benchmark to call Shared builds one
// process-wide environment: it connects, seeds the read collection, warms the server and opens a
// separate libmongoc pool, and later calls reuse it. Reads cycle over the seeded ids through Key,
// while inserts go to another collection and draw fresh ids from g_seq. Seeding has to finish
// before a timed loop starts, which is why each benchmark calls Shared first.
constexpr int kDocs = 200;

struct Env {
  std::string uri;
  std::string db;
  std::shared_ptr<mongodb::Client> client;
  mongoc_client_pool_t* raw = nullptr;
};

// The function-local static is initialised once even if four benchmark threads arrive together;
// the others wait for the lambda to return. A missing address, a failed connection or failed
// seeding ends the process with status 2, so no caller gets a half-built Env.
Env& Shared() {
  static Env env = [] {
    Env e;
    auto uri = tabfill::testing::StackValue("MONGO_URI");
    if (!uri) {
      std::cerr << "MONGO_URI is not set (run the stack and set TABFILL_STACK_ENV)\n";
      std::exit(2);
    }
    e.uri = *uri;
    // The pid keeps concurrent runs from colliding on the fixed ids k0 to k199.
    e.db = "bench_mongodb_" + std::to_string(getpid());
    service::config::Mongo cfg;
    cfg.Addr = e.uri;
    cfg.PoolSize = 8;
    auto r = mongodb::NewMongoDB(cfg);
    if (!r) {
      std::cerr << r.error().Message() << "\n";
      std::exit(2);
    }
    e.client = r->client;
    auto coll = e.client->Database(e.db).Collection("read");
    std::vector<Document> docs;
    for (int i = 0; i < kDocs; ++i) {
      docs.push_back({{"_id", "k" + std::to_string(i)},
                      {"name", "record " + std::to_string(i)},
                      {"n", i},
                      {"owner", {{"_id", "u1"}, {"dept", "d" + std::to_string(i % 7)}}},
                      {"tags", {"a", "b", "c"}}});
    }
    if (!mongodb::InsertMany(Context::Background(), coll, docs)) std::exit(2);
    // Warm the server (the stand-in compiles its hot paths on first use) before anything is timed.
    for (int i = 0; i < 2000; ++i) {
      Document d;
      (void)mongodb::FindByID(Context::Background(), coll, d, "k" + std::to_string(i % kDocs));
    }
    mongoc_uri_t* u = mongoc_uri_new(e.uri.c_str());
    e.raw = mongoc_client_pool_new(u);
    // Each raw benchmark thread holds one client at a time and at most four threads are registered
    // below, so a pop does not have to wait for a client to come back.
    mongoc_client_pool_max_size(e.raw, 8);
    // The pool keeps its own copy of the URI, so this one can go at once.
    mongoc_uri_destroy(u);
    return e;
  }();
  return env;
}

// Wraps the counter onto the seeded ids: 203 % 200 gives "k3".
std::string Key(int64_t i) { return "k" + std::to_string(i % kDocs); }

void BM_FindByID(benchmark::State& state) {
  auto& env = Shared();
  auto coll = env.client->Database(env.db).Collection("read");
  const bool deadline = state.range(0) != 0;
  int64_t i = state.thread_index();
  for (auto _ : state) {
    // Built inside the timed loop, so the cost of making a deadline is measured and every lookup
    // gets its own full 60 seconds.
    auto ctx = deadline ? Context::Background().WithTimeout(std::chrono::seconds(60)) : Context::Background();
    Document d;
    if (!mongodb::FindByID(ctx, coll, d, Key(i++))) state.SkipWithError("FindByID failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(deadline ? "60s deadline" : "no deadline");
}

void BM_RawFindOne(benchmark::State& state) {
  auto& env = Shared();
  int64_t i = state.thread_index();
  for (auto _ : state) {
    mongoc_client_t* c = mongoc_client_pool_pop(env.raw);
    mongoc_collection_t* col = mongoc_client_get_collection(c, env.db.c_str(), "read");
    const std::string key = Key(i++);
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(key.c_str()));
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(col, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    // The query is sent by this first next call, not by find_with_opts. SkipWithError does not
    // leave the body, so the cleanup below still runs after a failure.
    if (!mongoc_cursor_next(cur, &doc)) state.SkipWithError("find failed");
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
    bson_destroy(opts);
    // The collection belongs to the client, so it is destroyed before the push lets another thread
    // take that client.
    mongoc_collection_destroy(col);
    mongoc_client_pool_push(env.raw, c);
  }
  state.SetItemsProcessed(state.iterations());
}

// Shared by both insert benchmarks and never reset, because the library may run a benchmark
// function several times; restarting at 0 would repeat ids.
std::atomic<int64_t> g_seq{0};

void BM_SaveOne(benchmark::State& state) {
  auto& env = Shared();
  auto coll = env.client->Database(env.db).Collection("write");
  const bool deadline = state.range(0) != 0;
  for (auto _ : state) {
    auto ctx = deadline ? Context::Background().WithTimeout(std::chrono::seconds(60)) : Context::Background();
    Document item = {{"id", "w" + std::to_string(g_seq++)}, {"name", "x"}, {"n", 1}, {"rel", {{"id", "u1"}}}};
    if (!mongodb::SaveOne(ctx, coll, std::move(item))) state.SkipWithError("SaveOne failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(deadline ? "60s deadline" : "no deadline");
}

void BM_RawInsertOne(benchmark::State& state) {
  auto& env = Shared();
  for (auto _ : state) {
    mongoc_client_t* c = mongoc_client_pool_pop(env.raw);
    mongoc_collection_t* col = mongoc_client_get_collection(c, env.db.c_str(), "write");
    const std::string key = "r" + std::to_string(g_seq++);
    bson_t* doc =
        BCON_NEW("_id", BCON_UTF8(key.c_str()), "name", "x", "n", BCON_INT32(1), "rel", "{", "_id", "u1", "}");
    bson_error_t err;
    if (!mongoc_collection_insert_one(col, doc, nullptr, nullptr, &err)) state.SkipWithError(err.message);
    bson_destroy(doc);
    mongoc_collection_destroy(col);
    mongoc_client_pool_push(env.raw, c);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawFindOne)->Threads(1)->Threads(4)->UseRealTime();
// Two arguments times two thread counts give four variants, with range(0) choosing the deadline.
BENCHMARK(BM_FindByID)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RawInsertOne)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SaveOne)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
