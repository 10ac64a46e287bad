// The document-store client and helpers against the stack's MongoDB (the stand-in, or the server
// named by MONGO_URI).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/run.h"
#include "service/logger/logger.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

namespace mongodb = service::mongodb;
using service::Context;
using service::Document;
using service::errors::Kind;
using namespace std::chrono_literals;

namespace {

// Keeps log output in memory so that a test can search it. The lock keeps lines written from
// several threads whole.
class CaptureSink : public service::logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

// The process id separates runs that share a server, and the counter separates calls within one
// process, so two tests do not meet in one database.
std::string UniqueDB(const std::string& what) {
  static std::atomic<int> n{0};
  return "it_mongodb_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Gives each test a client with a pool of four and a database of its own. The Raw helpers bypass
// that client, so they neither use its pool nor depend on the code under test.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = tabfill::testing::RequireStackValue("MONGO_URI");
    service::config::Mongo cfg;
    cfg.Addr = uri_;
    cfg.PoolSize = 4;
    auto r = mongodb::NewMongoDB(cfg);
    // On failure client_ stays null, which tells TearDown that there is nothing to drop or
    // release.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    client_ = r->client;
    release_ = r->release;
    db_ = UniqueDB(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp. A test that calls release_ itself must reset
    // client_, or the release would run a second time here.
    if (client_) {
      RawCommand(BCON_NEW("dropDatabase", BCON_INT32(1)));
      release_();
    }
  }
  mongodb::Collection Coll(const std::string& name) { return client_->Database(db_).Collection(name); }

  // Runs a command with libmongoc directly on the test database; false when the server refused it.
  bool RawCommand(bson_t* cmd, const std::string& db = "") {
    // A new libmongoc client for each call. The command is destroyed below whatever the outcome,
    // so the caller hands over ownership and must not use cmd again.
    mongoc_client_t* c = mongoc_client_new(uri_.c_str());
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c, db.empty() ? db_.c_str() : db.c_str(), cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    mongoc_client_destroy(c);
    return ok;
  }
  // Inserts a document built with libbson (for BSON types a Document cannot carry).
  void RawInsert(const std::string& coll, bson_t* doc) {
    mongoc_client_t* c = mongoc_client_new(uri_.c_str());
    mongoc_collection_t* col = mongoc_client_get_collection(c, db_.c_str(), coll.c_str());
    bson_error_t err;
    bool ok = mongoc_collection_insert_one(col, doc, nullptr, nullptr, &err);
    // An EXPECT, not an ASSERT: an ASSERT would return here and leak the document, the collection
    // and the client.
    EXPECT_TRUE(ok) << err.message;
    bson_destroy(doc);
    mongoc_collection_destroy(col);
    mongoc_client_destroy(c);
  }

  std::string uri_;
  std::string db_;
  std::shared_ptr<mongodb::Client> client_;
  std::function<void()> release_;
  Context ctx_ = Context::Background();
};

// Sockets this process holds open.
size_t OpenSockets() {
  // Linux lists each open descriptor as a link under /proc/self/fd, and a socket's link reads like
  // "socket:[12345]". A descriptor whose link cannot be read, such as one closed during the walk,
  // is skipped.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A stand-in of the test's own (its fail point must not touch other tests); stopped when it goes.
class OwnMongo {
 public:
  // Returns as soon as the process is spawned, not when it listens, so callers must poll Command
  // before relying on the server.
  OwnMongo() {
    port_ = tabfill::testing::FreePort();
    std::string server = tabfill::testing::SourceDir() + "/tests/standins/mongo/server.js";
    std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>("node"), server.data(), const_cast<char*>("--port"), port.data(), nullptr};
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so pid_ is
    // set to -1 to mark that there is no process.
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~OwnMongo() {
    // The guard matters: kill with 0 signals the whole process group, and with -1 every process it
    // may reach. After the signal, waitpid reaps the child so no zombie stays.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  // Runs a command on "admin" with a client of its own; false until the server answers.
  bool Command(bson_t* cmd) const {
    // The 500 ms selection limit keeps a poll short while the server is still starting; the
    // driver's default would hold each try for much longer.
    mongoc_client_t* c = mongoc_client_new((Uri() + "/?serverSelectionTimeoutMS=500").c_str());
    bson_error_t err;
    bool ok = c && mongoc_client_command_simple(c, "admin", cmd, nullptr, nullptr, &err);
    // Freed even when no client could be made, so ownership of cmd passes to this method in every
    // case.
    bson_destroy(cmd);
    if (c) mongoc_client_destroy(c);
    return ok;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The two ways to fail before a client is handed out, told apart by the message prefix: an address
// that does not parse, and a valid one where nothing listens, which fails at the ping after 300
// ms.
TEST(MongoConnect, BadAddressAndUnreachableServer) {
  service::config::Mongo cfg;
  cfg.Addr = "not-a-uri";
  auto r = mongodb::NewMongoDB(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("创建Mongo客户端错误: ")) << r.error().Message();

  cfg.Addr = "mongodb://127.0.0.1:" + std::to_string(tabfill::testing::FreePort()) + "/?serverSelectionTimeoutMS=300";
  r = mongodb::NewMongoDB(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("Mongo客户端Ping错误: ")) << r.error().Message();
}

TEST(MongoConnect, AFailedPingLeavesNoConnectionOpen) {
  OwnMongo server;
  ASSERT_GT(server.pid(), 0) << "node could not be started";
  // Node needs time to start, so ping is repeated for up to 20 s. This must come before the fail
  // point is armed, since from then on ping itself is refused.
  ASSERT_TRUE(tabfill::testing::Eventually([&] { return server.Command(BCON_NEW("ping", BCON_INT32(1))); }, 20s));
  ASSERT_TRUE(server.Command(BCON_NEW("configureFailPoint", "failCommand", "mode", "alwaysOn", "data", "{",
                                      "failCommands", "[", "ping", "]", "errorCode", BCON_INT32(8), "}")));

  auto sink = std::make_shared<CaptureSink>();
  service::logger::SetOutput(sink);
  // The baseline is taken after the helper clients above are destroyed and before the client under
  // test exists, so an excess later belongs to that client.
  const size_t before = OpenSockets();
  service::config::Mongo cfg;
  cfg.Addr = server.Uri() + "/?serverSelectionTimeoutMS=2000";
  auto r = mongodb::NewMongoDB(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("Mongo客户端Ping错误: ")) << r.error().Message();
  // The server's own refusal names failCommand. Finding it proves that the connection was made and
  // the ping answered, not that the server was out of reach.
  EXPECT_NE(r.error().Message().find("failCommand"), std::string::npos) << r.error().Message();
  // The client connected, then failed its ping: it is closed again before the error returns.
  EXPECT_TRUE(tabfill::testing::Eventually([&] { return OpenSockets() <= before; }, 5s))
      << OpenSockets() << " sockets open, " << before << " before";
  // The log output is shared by the whole process, so it goes back to stderr before the captured
  // text is read.
  service::logger::SetOutput(service::logger::StderrSink());
  EXPECT_EQ(sink->text.find("mongo close error"), std::string::npos) << sink->text;
}

// Callers use "id" and the store uses "_id". Saving and reading must translate between them in
// nested objects and in lists, not just at the top level.
TEST_F(MongoTest, IdentifierConversionRoundTrip) {
  auto coll = Coll("conv");
  auto saved = mongodb::SaveOne(ctx_, coll, Document::parse(R"({"id":"a","rel":{"id":"b"},"tags":[{"id":"c"}]})"));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->InsertedID, "a");
  // Stored in the store's form at every depth.
  auto n = mongodb::FindCount(ctx_, coll, Document::parse(R"([{"$match":{"_id":"a","rel._id":"b","tags._id":"c"}}])"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  Document got;
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, got, "a"));
  EXPECT_EQ(got, Document::parse(R"({"id":"a","rel":{"id":"b"},"tags":[{"id":"c"}]})"));

  // "_id" wins over a sibling "id"; only exact keys move.
  auto raw = mongodb::InsertMany(
      ctx_, coll,
      {Document::parse(
          R"({"_id":"x","name":"x","children":[{"_id":"b"}],"owner":{"_id":"c","id":"d"},"_idx":1,"uid":2})")});
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, got, "x"));
  // The owner had both keys, "_id" c and "id" d, and comes back with the single "id" c. "_idx" and
  // "uid" only resemble the key and keep their names.
  EXPECT_EQ(got,
            Document::parse(R"({"id":"x","name":"x","children":[{"id":"b"}],"owner":{"id":"c"},"_idx":1,"uid":2})"));
}

TEST_F(MongoTest, FindByIDAbsenceAndGeneratedIds) {
  auto coll = Coll("find");
  Document result = {{"keep", true}};
  auto st = mongodb::FindByID(ctx_, coll, result, "missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kNoDocuments));
  EXPECT_EQ(st.error().Message(), "mongo: no documents in result");
  // A lookup that finds nothing must not touch the target, so callers can keep a default in it.
  EXPECT_EQ(result, Document({{"keep", true}}));

  // Without "id" the keys stay as they are and the store gets an ObjectId, which a text id does not find.
  auto saved = mongodb::SaveOne(ctx_, coll, {{"name", "n"}, {"ID", 1}});
  ASSERT_TRUE(saved);
  // An ObjectId is 12 bytes, so its text form is 24 lower-case hex digits.
  const std::string hex = saved->InsertedID.get<std::string>();
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The filter compares a string with an ObjectId. BSON values of different types are not equal,
  // so the hex text matches nothing even though the document is there.
  st = mongodb::FindByID(ctx_, coll, result, hex);
  EXPECT_TRUE(!st && st.error().Is(Kind::kNoDocuments));
  std::vector<Document> all;
  ASSERT_TRUE(mongodb::FindPipeline(ctx_, coll, all, Document::array()));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], Document({{"id", hex}, {"name", "n"}, {"ID", 1}}));
}

TEST_F(MongoTest, DuplicateKeyIsTheStoreWriteError) {
  auto coll = Coll("dup");
  ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", "same"}}));
  auto again = mongodb::SaveOne(ctx_, coll, {{"id", "same"}, {"v", 2}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(mongodb::IsDuplicateKey(again.error())) << again.error().Message();
  EXPECT_NE(again.error().Message().find("E11000 duplicate key error"), std::string::npos);
  // Inserted in order, "n1" is stored before "same" fails. The error does not undo it, so a caller
  // that retries the whole list would meet a duplicate on "n1".
  auto many = mongodb::InsertMany(ctx_, coll, {{{"_id", "n1"}}, {{"_id", "same"}}});
  ASSERT_FALSE(many);
  EXPECT_TRUE(mongodb::IsDuplicateKey(many.error()));
  Document d;
  EXPECT_TRUE(mongodb::FindByID(ctx_, coll, d, "n1"));  // ordered: the first went in
}

// The count is of the documents a pipeline yields, not of those in the collection: the three
// orders grouped by item give 2, one each for i1 and i2.
TEST_F(MongoTest, CountsAndPipelines) {
  auto items = Coll("items");
  auto orders = Coll("orders");
  ASSERT_TRUE(mongodb::InsertMany(ctx_, items, {{{"_id", "i1"}, {"name", "bolt"}}, {{"_id", "i2"}, {"name", "nut"}}}));
  ASSERT_TRUE(mongodb::InsertMany(ctx_, orders,
                                  {{{"_id", "o1"}, {"item", "i1"}, {"qty", 2}},
                                   {{"_id", "o2"}, {"item", "i2"}, {"qty", 5}},
                                   {{"_id", "o3"}, {"item", "i1"}, {"qty", 1}}}));
  struct Case {
    const char* pipeline;
    int64_t want;
  } cases[] = {
      {R"([])", 3},
      {R"([{"$match":{"qty":{"$gt":1}}}])", 2},
      {R"([{"$match":{"qty":100}}])", 0},
      {R"([{"$group":{"_id":"$item"}}])", 2},
  };
  for (const auto& c : cases) {
    auto n = mongodb::FindCount(ctx_, orders, Document::parse(c.pipeline));
    ASSERT_TRUE(n) << c.pipeline << ": " << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.pipeline;
  }
  // A collection that was never created counts as 0 and is not an error.
  auto empty = mongodb::FindCount(ctx_, Coll("nothing_here"), Document::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);

  std::vector<Document> out;
  // Joins order o2 to its item. The joined document sits in a list, and its "_id" must come back
  // as "id" as well.
  auto st = mongodb::FindPipeline(ctx_, orders, out, Document::parse(R"([
    {"$match":{"_id":"o2"}},
    {"$lookup":{"from":"items","localField":"item","foreignField":"_id","as":"it"}}])"));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Document::parse(R"({"id":"o2","item":"i2","qty":5,"it":[{"id":"i2","name":"nut"}]})"));

  // A refused pipeline leaves the result alone.
  std::vector<Document> untouched = {Document("keep")};
  st = mongodb::FindPipeline(ctx_, orders, untouched, Document::parse(R"([{"$noSuchStage":{}}])"));
  EXPECT_FALSE(st);
  // The marker is a plain string, which no pipeline yields, so finding it unchanged shows that the
  // vector was neither cleared nor filled.
  EXPECT_EQ(untouched, std::vector<Document>{Document("keep")});
  EXPECT_FALSE(mongodb::FindPipeline(ctx_, orders, untouched, Document::object()));  // not a list

  // More documents than one batch.
  std::vector<Document> many;
  // MongoDB's first batch holds 101 documents by default, so 250 make the helper follow the cursor
  // for more.
  for (int i = 0; i < 250; ++i) many.push_back({{"_id", i}, {"k", i % 2}});
  ASSERT_TRUE(mongodb::InsertMany(ctx_, Coll("big"), many));
  ASSERT_TRUE(mongodb::FindPipeline(ctx_, Coll("big"), out, Document::parse(R"([{"$sort":{"_id":-1}}])")));
  // out still held the joined order from above. A size of exactly 250 shows that the result
  // replaces the old content and is not appended to it.
  ASSERT_EQ(out.size(), 250u);
  EXPECT_EQ(out[0]["id"], 249);
  EXPECT_EQ(out[249]["id"], 0);
}

// The steps build on each other, so their order matters. From a, b and c with n 1: a gets n 2, b
// is replaced and loses n and flag, c goes to n 11, "new" is upserted, then a and c are deleted.
// That leaves b and "new".
TEST_F(MongoTest, UpdatesReplacesAndDeletes) {
  auto coll = Coll("upd");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", id}, {"n", 1}}));

  auto all = mongodb::UpdateAll(ctx_, coll, {{"flag", true}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->MatchedCount, 3);
  EXPECT_EQ(all->ModifiedCount, 3);
  EXPECT_EQ(*mongodb::FindCount(ctx_, coll, Document::parse(R"([{"$match":{"flag":true}}])")), 3);

  // The item goes under "$set" unconverted: "id" becomes a field of its own.
  auto one = mongodb::UpdateByID(ctx_, coll, "a", {{"id", "other"}, {"n", 2}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->MatchedCount, 1);
  Document d;
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, d, "a"));
  EXPECT_EQ(d["n"], 2);
  EXPECT_EQ(*mongodb::FindCount(ctx_, coll, Document::parse(R"([{"$match":{"_id":"a","id":"other"}}])")), 1);
  // An unknown id is a success with nothing matched; the update does not create the document.
  // Callers must check MatchedCount to notice it.
  auto none = mongodb::UpdateByID(ctx_, coll, "zz", {{"n", 9}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->MatchedCount, 0);

  // Replacing drops all the old fields but keeps the id, which comes from the argument since the
  // new content has none.
  auto rep = mongodb::ReplaceByID(ctx_, coll, "b", {{"only", "x"}});
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->ModifiedCount, 1);
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, d, "b"));
  EXPECT_EQ(d, Document({{"id", "b"}, {"only", "x"}}));

  auto many = mongodb::UpdateMany(ctx_, coll, {{"n", 1}}, {{"$inc", {{"n", 10}}}});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->MatchedCount, 1);  // only "c" still has n 1
  auto bad = mongodb::UpdateMany(ctx_, coll, Document::object(), {{"a", 1}});
  EXPECT_FALSE(bad);  // no update operator: refused by the client

  mongodb::UpdateOptions opts;
  opts.Upsert = true;
  // Nothing matches, so the server creates the document. It takes "_id" from the equality in the
  // filter and n from "$set", and reports the id as upserted.
  auto up = mongodb::UpdateManyWithOption(ctx_, coll, {{"_id", "new"}}, {{"$set", {{"n", 5}}}}, opts);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->UpsertedCount, 1);
  EXPECT_EQ(up->UpsertedID, "new");
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, d, "new"));
  EXPECT_EQ(d["n"], 5);

  auto del = mongodb::DeleteByID(ctx_, coll, "a");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->DeletedCount, 1);
  // Deleting an absent id succeeds with a count of 0, so a delete can be repeated.
  del = mongodb::DeleteByID(ctx_, coll, "a");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->DeletedCount, 0);
  del = mongodb::DeleteMany(ctx_, coll, {{"flag", true}});  // "c" only: "b" was replaced
  ASSERT_TRUE(del);
  EXPECT_EQ(del->DeletedCount, 1);
  EXPECT_EQ(*mongodb::FindCount(ctx_, coll, Document::array()), 2);
}

// Plain JSON values must survive the round trip unchanged, while BSON types without a JSON
// counterpart come back as text. The numbers sit at the edges: neg is one below the 32-bit
// minimum, and big is 2^53 + 1.
TEST_F(MongoTest, BsonMappingBothWays) {
  auto coll = Coll("types");
  Document doc = Document::parse(R"({"_id":"t","s":"text","t":true,"f":false,"z":null,"i":7,"neg":-2147483649,
    "big":9007199254740993,"d":2.5,"sub":{"arr":[1,"x",{"y":[]}]},"empty":{},"list":[]})");
  ASSERT_TRUE(mongodb::InsertMany(ctx_, coll, {doc}));
  Document got;
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, got, "t"));
  // The expected value is the input with its key renamed, as reading turns "_id" into "id".
  doc.erase("_id");
  doc["id"] = "t";
  EXPECT_EQ(got, doc);
  EXPECT_TRUE(got["big"].is_number_integer());
  // A double cannot hold this number and would give 9007199254740992, so an exact match proves
  // that it stayed an integer all the way.
  EXPECT_EQ(got["big"].get<int64_t>(), 9007199254740993);

  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  bson_decimal128_t dec;
  // The trailing zero is part of a decimal128 value; going through a double would lose it and give
  // 1.1.
  bson_decimal128_from_string("1.10", &dec);
  const uint8_t uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                            0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  const uint8_t bin[3] = {'a', 'b', 'c'};
  RawInsert("types",
            BCON_NEW("_id", "raw", "oid", BCON_OID(&oid), "date", BCON_DATE_TIME(1704164645678), "old",
                     BCON_DATE_TIME(-1), "dec", BCON_DECIMAL128(&dec), "uuid", BCON_BIN(BSON_SUBTYPE_UUID, uuid, 16),
                     "bin", BCON_BIN(BSON_SUBTYPE_BINARY, bin, 3), "i32", BCON_INT32(5), "i64", BCON_INT64(5)));
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, got, "raw"));
  EXPECT_EQ(got["oid"], "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(got["date"], "2024-01-02T03:04:05.678Z");
  // One millisecond before the epoch. Plain truncating division would put it in second 0 with a
  // negative fraction; the right answer borrows from the second before.
  EXPECT_EQ(got["old"], "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(got["dec"], "1.10");
  // UUID bytes are written as hex in groups of 8-4-4-4-12, while the plain binary below becomes
  // base64: the bytes "abc" give "YWJj".
  EXPECT_EQ(got["uuid"], "12345678-9abc-def0-1234-56789abcdef0");
  EXPECT_EQ(got["bin"], "YWJj");
  EXPECT_EQ(got["i32"], 5);
  EXPECT_EQ(got["i64"], 5);

  // An ObjectId in the store is not found by its text.
  RawInsert("types", BCON_NEW("_id", BCON_OID(&oid)));
  auto st = mongodb::FindByID(ctx_, coll, got, "65a1b2c3d4e5f60718293a4b");
  EXPECT_TRUE(!st && st.error().Is(Kind::kNoDocuments));

  // Values the store cannot take are refused before sending.
  Document huge = {{"_id", "u"}, {"v", uint64_t(1) << 63}};
  auto r = mongodb::InsertMany(ctx_, coll, {huge});
  EXPECT_FALSE(r);
}

struct Typed {
  std::string id;
  std::string name;
  int n = 0;
};
// The JSON library finds this by argument-dependent lookup, so it must stay in the same namespace
// as Typed.
void from_json(const Document& j, Typed& t) {
  // A missing "id" throws, while a missing name or n takes its default. A value of the wrong type
  // throws in either case.
  t.id = j.at("id").get<std::string>();
  t.name = j.value("name", "");
  t.n = j.value("n", 0);
}

TEST_F(MongoTest, TypedTargets) {
  auto coll = Coll("typed");
  ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", "k"}, {"name", "nm"}, {"n", 3}}));
  Typed t;
  ASSERT_TRUE(mongodb::FindByID(ctx_, coll, t, "k"));
  EXPECT_EQ(t.id, "k");
  EXPECT_EQ(t.n, 3);
  std::vector<Typed> list;
  ASSERT_TRUE(mongodb::FindPipelineInto(ctx_, coll, list, Document::array()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "nm");
  // Here n is text, so value() throws instead of falling back to 0. The helper must turn that into
  // an error result, not let the exception out.
  ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", "bad"}, {"n", "text"}}));
  EXPECT_FALSE(mongodb::FindPipelineInto(ctx_, coll, list, Document::array()));  // decode error
}

TEST_F(MongoTest, ContextDeadlineAndCancel) {
  auto coll = Coll("deadline");
  ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", "a"}}));
  Document d;

  // A deadline that has already passed when the command starts.
  auto past = Context::Background().WithTimeout(0ms);
  auto st = mongodb::FindByID(past, coll, d, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded));
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto saved = mongodb::SaveOne(cancelled, coll, {{"id", "never"}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(Kind::kCanceled));
  // Shows that the cancelled save wrote nothing, not merely that it reported an error.
  EXPECT_FALSE(mongodb::FindByID(ctx_, coll, d, "never"));

  // A server that stalls: the caller is back at its deadline (needs the failCommand fail point).
  if (!RawCommand(BCON_NEW("configureFailPoint", "failCommand", "mode", "{", "times", BCON_INT32(1), "}", "data", "{",
                           "failCommands", "[", "find", "]", "blockConnection", BCON_BOOL(true), "blockTimeMS",
                           BCON_INT32(1500), "}"),
                  "admin")) {
    GTEST_SKIP() << "server without the failCommand fail point";
  }
  // The server stalls for 1500 ms and the caller allows 200 ms. A time under 1000 ms therefore
  // proves that the caller did not wait for the reply, with room left for a slow machine.
  auto t0 = std::chrono::steady_clock::now();
  st = mongodb::FindByID(Context::Background().WithTimeout(200ms), coll, d, "a");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(took, 1000ms);
  // The fail point is server-wide and other tests share the server: arm it again just before the insert.
  ASSERT_TRUE(RawCommand(BCON_NEW("configureFailPoint", "failCommand", "mode", "{", "times", BCON_INT32(1), "}", "data",
                                  "{", "failCommands", "[", "insert", "]", "blockConnection", BCON_BOOL(true),
                                  "blockTimeMS", BCON_INT32(1500), "}"),
                         "admin"));
  t0 = std::chrono::steady_clock::now();
  saved = mongodb::SaveOne(Context::Background().WithTimeout(200ms), coll, {{"id", "late"}});
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(Kind::kDeadlineExceeded));
  EXPECT_LT(took, 1000ms);
  // The client keeps working; the stalled insert still lands once the server lets it through.
  ASSERT_TRUE(mongodb::FindByID(Context::Background().WithTimeout(5s), coll, d, "a"));
  EXPECT_EQ(d["id"], "a");
  // The server's own time limit may answer before the caller's clock passes the deadline.
  ASSERT_TRUE(RawCommand(BCON_NEW("configureFailPoint", "failCommand", "mode", "{", "times", BCON_INT32(1), "}", "data",
                                  "{", "failCommands", "[", "find", "]", "errorCode", BCON_INT32(50), "}"),
                         "admin"));
  // The five seconds are far from over when the server answers with its time-limit error. As the
  // caller did set a deadline, the error takes the context's wording instead of the server's.
  st = mongodb::FindByID(Context::Background().WithTimeout(5s), coll, d, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Without a deadline of the caller's (a limit set on the server), the server's own words stay.
  ASSERT_TRUE(RawCommand(BCON_NEW("configureFailPoint", "failCommand", "mode", "{", "times", BCON_INT32(1), "}", "data",
                                  "{", "failCommands", "[", "find", "]", "errorCode", BCON_INT32(50), "}"),
                         "admin"));
  st = mongodb::FindByID(Context::Background(), coll, d, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded));
  EXPECT_EQ(st.error().Message(), "Failing command via 'failCommand' failpoint");
}

TEST_F(MongoTest, PoolSizeOverridesTheConnectionString) {
  service::config::Mongo cfg;
  // Adds the option whether or not the address already has a query: "/?" starts one, "&" continues
  // it. The two limits disagree on purpose, 10 in the address and 1 in the config.
  cfg.Addr = uri_ + (uri_.find('?') == std::string::npos ? "/?" : "&") + "maxPoolSize=10";
  cfg.PoolSize = 1;
  auto r = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto coll = r->client->Database(db_).Collection("pool");
  ASSERT_TRUE(mongodb::SaveOne(ctx_, coll, {{"id", "a"}}));
  if (!RawCommand(BCON_NEW("configureFailPoint", "failCommand", "mode", "{", "times", BCON_INT32(1), "}", "data", "{",
                           "failCommands", "[", "find", "]", "blockConnection", BCON_BOOL(true), "blockTimeMS",
                           BCON_INT32(800), "}"),
                  "admin")) {
    // GTEST_SKIP returns from the test at once, so this second client is released first; TearDown
    // only knows the fixture's own.
    r->release();
    GTEST_SKIP() << "server without the failCommand fail point";
  }
  // The one pooled connection is held by the stalled find, so a second find waits for it.
  std::thread slow([&] {
    Document d;
    EXPECT_TRUE(mongodb::FindByID(Context::Background().WithTimeout(5s), coll, d, "a"));
  });
  // The stalled find takes the connection; the driver's pool shows nothing to wait on.
  std::this_thread::sleep_for(100ms);
  Document d;
  // Starts about 100 ms into the 800 ms stall and gives up near 300 ms, while the only connection
  // is still held. With a pool of 10 it would get another connection and succeed, as the fail
  // point fires once.
  auto st = mongodb::FindByID(Context::Background().WithTimeout(200ms), coll, d, "a");
  // Joined before the assertion, because returning with a joinable std::thread would terminate the
  // process.
  slow.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded));
  r->release();
}

TEST_F(MongoTest, ACancelWakesACommandWaitingForThePoolAtOnce) {
  service::config::Mongo cfg;
  cfg.Addr = uri_;
  cfg.PoolSize = 1;
  auto r = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto st = r->client->state();
  auto coll = r->client->Database(db_).Collection("pool_cancel");
  // The one pooled client is taken, so commands wait for it.
  auto held = mongodb::detail::Pop(ctx_, *st);
  ASSERT_TRUE(held.has_value());
  // The pool's count of commands waiting for a client, read under the pool's mutex because the
  // waiter's thread changes it.
  auto waiting = [&] {
    std::lock_guard<std::mutex> lock(st->mu);
    return st->waiting;
  };
  // Both kinds of wait are tried, with and without a time limit, since a cancel has to end either
  // one.
  for (bool with_deadline : {false, true}) {
    auto ctx = Context::Background().WithCancel();
    if (with_deadline) ctx = ctx.WithTimeout(60s);
    auto waiter = std::async(std::launch::async, [&] {
      Document d;
      return mongodb::FindByID(ctx, coll, d, "a");
    });
    // The cancel must come only once the waiter is counted. An earlier one could be noticed before
    // the wait began, and the wake-up would go untested.
    ASSERT_TRUE(tabfill::testing::Eventually([&] { return waiting() == 1; })) << with_deadline;
    ctx.Cancel();
    // Ten seconds is well short of the 60 s deadline, so a wait that ends in time was ended by the
    // cancel. A future from std::async blocks in its destructor, so a stuck waiter has to be freed
    // before the test returns.
    if (waiter.wait_for(10s) != std::future_status::ready) {
      st->Push(*held);  // lets a waiter that missed the cancel go before failing
      FAIL() << "the cancel did not end the wait (deadline: " << with_deadline << ")";
    }
    auto found = waiter.get();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Is(Kind::kCanceled)) << found.error().Message();
    EXPECT_EQ(found.error().Message(), "context canceled");
  }
  // The client comes back and serves the next command.
  st->Push(*held);
  Document d;
  auto after = mongodb::FindByID(Context::Background().WithTimeout(5s), coll, d, "a");
  // Nothing was saved in this collection, so "no documents" is a proper answer too: it shows that
  // the command got the client and reached the server.
  EXPECT_TRUE(after || after.error().Is(Kind::kNoDocuments)) << after.error().Message();
  st.reset();
  r->release();
}

// Eight threads share the fixture's four pooled connections, so commands also have to wait for one
// another. Each id joins thread and step, as in "3-17", which makes 8 x 40 = 320 distinct
// documents.
TEST_F(MongoTest, SharedAcrossThreads) {
  auto coll = Coll("threads");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, as the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto ctx = Context::Background().WithTimeout(10s);
        if (auto s1 = mongodb::SaveOne(ctx, coll, {{"id", id}, {"t", t}}); !s1) {
          failures++;
          ADD_FAILURE() << "save " << id << ": " << s1.error().Message();
        }
        Document d;
        // Comparing "t" catches a reply that was handed to the wrong thread, which a successful
        // status alone would not show.
        if (auto f1 = mongodb::FindByID(ctx, coll, d, id); !f1 || d["t"] != t) {
          failures++;
          ADD_FAILURE() << "find " << id << ": " << (f1 ? d.dump() : f1.error().Message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*mongodb::FindCount(ctx_, coll, Document::array()), 320);
}

TEST_F(MongoTest, DisconnectedClientRefusesCommands) {
  auto coll = Coll("closed");
  // The collection was obtained before the release and is used after it: the command must come
  // back with an error.
  release_();
  Document d;
  auto st = mongodb::FindByID(ctx_, coll, d, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "client is disconnected");
  // Makes TearDown skip its work, since the release has already run. The test stored nothing, so
  // there is no database to drop.
  client_.reset();
}

}  // namespace
