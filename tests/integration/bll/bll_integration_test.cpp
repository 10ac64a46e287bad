// The business step against real Redis, the document-store stand-in and the platform API stand-in.
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/app/bll/b_tabfill.h"
#include "service/api/api.h"
#include "service/init/cache/cache.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"

namespace tabfill::bll {
namespace {

using service::Context;
using service::Document;
namespace apistandin = tabfill::testing::apistandin;

const bool kZonePinned = [] { return setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// Process id and counter keep names apart between runs and within one, as in "bll_fill_4711_0".
// This matters because the fixture does not delete what it writes to Redis and the document store.
std::string UniqueProject(const char* tag) {
  static std::atomic<int> n{0};
  return std::string("bll_") + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

class BllTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: both stores, the API process, then the client and adapters that use
  // them. A failed assertion returns early and leaves the later members empty.
  static void SetUpTestSuite() {
    service::config::Redis rc;
    rc.Addrs = std::vector<std::string>{tabfill::testing::RequireStackValue("REDIS_ADDR")};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    redis_ = r->client;
    redis_release_ = r->release;

    service::config::Mongo mc;
    mc.Addr = tabfill::testing::RequireStackValue("MONGO_URI");
    auto m = service::mongodb::NewMongoDB(mc);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    db_ = m->client;
    db_release_ = m->release;

    auto p = apistandin::Process::Start();
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    api_process_ = std::move(*p);
    control_ = std::make_unique<apistandin::Control>(api_process_->Addr());
    ASSERT_TRUE(control_->AddToken("Bearer bll-token").has_value());
    service::api::Config ac;
    ac.Host = api_process_->Addr();
    // Here the client takes its tokens from Redis, from the hash that NewProject fills.
    api_ = service::api::NewClient(redis_, ac);
    worksheets_ = std::make_shared<CachedWorksheets>(redis_, db_);
    records_ = std::make_shared<APIRecordStore>(api_);
  }
  // Users go before what they use: adapters and client first, then the release functions, then the
  // suite's own store pointers. The release functions are tested first because a setup that
  // stopped early leaves them empty.
  static void TearDownTestSuite() {
    records_.reset();
    worksheets_.reset();
    api_.reset();
    control_.reset();
    api_process_.reset();
    if (redis_release_) redis_release_();
    if (db_release_) db_release_();
    redis_.reset();
    db_.reset();
  }

  // A project with a token in the store and the worksheet definitions given (id -> definition).
  std::string NewProject(const char* tag, const Document& definitions = Document::object()) {
    std::string project = UniqueProject(tag);
    Document token = {{"tokenType", "Bearer"}, {"accessToken", "bll-token"}, {"expiresAt", 4102444800}};
    // One hash holds the tokens of all projects, with the project as field and the token JSON as
    // value. Type and token together give the "Bearer bll-token" registered in SetUpTestSuite.
    auto set =
        redis_->HSet(ctx_, "authToken", {service::redisdb::Value(project), service::redisdb::Value(token.dump())});
    EXPECT_TRUE(set.has_value());
    for (const auto& [id, def] : definitions.items()) {
      Document d = def;
      d["id"] = id;
      // Definitions go to the database named after the project and not to Redis, so a test's first
      // read has to fetch them from there.
      auto saved = service::mongodb::SaveOne(ctx_, db_->Database(project).Collection("table"), d);
      EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    }
    return project;
  }

  static Document Definition(const char* name, const char* properties) {
    return {{"name", name}, {"schema", {{"properties", Document::parse(properties)}}}};
  }

  // Looks at the last request alone, so it suits a project that has made one save. No request, or
  // a last request that is not a POST, counts as nothing stored.
  std::optional<Document> LastStored(const std::string& project) {
    auto reqs = control_->Requests(project);
    EXPECT_TRUE(reqs.has_value());
    if (!reqs || reqs->empty()) return std::nullopt;
    const Document& last = reqs->back();
    if (last.value("method", "") != "POST") return std::nullopt;
    auto body = service::json::Unmarshal(last.value("body", ""));
    EXPECT_TRUE(body.has_value());
    return body ? std::optional<Document>(*body) : std::nullopt;
  }

  RecordPorts Clients() { return {*worksheets_, *records_}; }

  // The 30 seconds start when the fixture is built and cover the whole test, including every case
  // of a table-driven one.
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  static inline std::shared_ptr<service::redisdb::Client> redis_;
  static inline std::function<void()> redis_release_;
  static inline std::shared_ptr<service::mongodb::Client> db_;
  static inline std::function<void()> db_release_;
  static inline std::unique_ptr<apistandin::Process> api_process_;
  static inline std::unique_ptr<apistandin::Control> control_;
  static inline std::shared_ptr<service::api::Client> api_;
  static inline std::shared_ptr<CachedWorksheets> worksheets_;
  static inline std::shared_ptr<APIRecordStore> records_;
};

TEST_F(BllTest, FirstReadFillsCopyAndLock) {
  std::string project = NewProject(
      "fill", {{"w1", Definition("orders", R"({"p1": {"type": "string", "key": "day", "format": "date"}})")}});
  auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_TRUE(cols.has_value()) << cols.error().Message();
  ASSERT_EQ(cols->size(), 1u);
  // The map is keyed by the property's "key" ("day"), while the property's own name ("p1") ends up
  // in Name.
  EXPECT_EQ(cols->at("day").Format, "date");
  EXPECT_EQ(cols->at("day").Name, "p1");

  auto copy = redis_->HGet(ctx_, project + "/table", "w1");
  ASSERT_TRUE(copy.has_value());
  auto doc = service::json::Unmarshal(*copy);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["id"], "w1");  // the store's "_id" is handed on as "id"
  EXPECT_FALSE(doc->contains("_id"));
  EXPECT_EQ((*doc)["schema"]["properties"]["p1"]["format"], "date");
  // Filling the copy also leaves a lock entry for the worksheet, in a second hash beside the
  // copies.
  auto lock = redis_->HGet(ctx_, project + "/table/lock", "w1");
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(*lock, "0");

  // the copy is what later reads use: change it and the column map follows
  ASSERT_TRUE(
      service::cache::Update(ctx_, *redis_, project, "table", "w1",
                             Definition("orders", R"({"p2": {"type": "string", "key": "t", "format": "time"}})"))
          .has_value());
  cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_TRUE(cols.has_value());
  // The document store still holds the definition with "day", so its absence shows that the answer
  // came from the Redis copy.
  EXPECT_EQ(cols->count("day"), 0u);
  EXPECT_EQ(cols->at("t").Format, "time");
}

// An unknown worksheet is no error: it gives an empty column map, and the "{}" left in Redis
// records the miss.
TEST_F(BllTest, MissingWorksheetCachedAsEmptyDocument) {
  std::string project = NewProject("missing");
  auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "nope");
  ASSERT_TRUE(cols.has_value()) << cols.error().Message();
  EXPECT_TRUE(cols->empty());
  auto copy = redis_->HGet(ctx_, project + "/table", "nope");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, "{}");
}

TEST_F(BllTest, RelationsToBuiltinTablesAndWorksheets) {
  std::string project = NewProject("rel", {{"w1", Definition("orders", R"({
                 "a": {"type": "array", "key": "dept", "relateTo": "Department"},
                 "b": {"type": "object", "key": "cust", "relate": {"id": "w2", "fields": [{"key": "a"}, {"key": "b"}]}},
                 "c": {"type": "object", "key": "ghost", "relate": {"id": "w404"}},
                 "d": {"type": "object", "key": "broken", "relate": {"id": "wbad", "name": "legacy"}}})")},
                                           {"w2", Definition("customers", "{}")}});
  // a related worksheet whose cached copy is not a document
  ASSERT_TRUE(redis_->HSet(ctx_, project + "/table", {service::redisdb::Value("wbad"), service::redisdb::Value("[1")})
                  .has_value());
  auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_TRUE(cols.has_value()) << cols.error().Message();
  // A built-in table is resolved from the name in relateTo, without a worksheet lookup:
  // "Department" gives table "dept" and type "department".
  EXPECT_EQ(cols->at("dept").RelateTo, "dept");
  EXPECT_EQ(cols->at("dept").FieldType, "department");
  EXPECT_EQ(cols->at("dept").RelateName, "name");
  // The table name is "ext_" plus the related worksheet's name, here "customers" from w2. Of the
  // two listed fields, "a" becomes RelateName and "b" RelateField.
  EXPECT_EQ(cols->at("cust").RelateTo, "ext_customers");
  EXPECT_EQ(cols->at("cust").FieldType, "customers");
  EXPECT_EQ(cols->at("cust").RelateField, "b");
  EXPECT_EQ(cols->at("cust").RelateName, "a");
  // w404 does not exist, so its name is empty and just the prefix remains; the column itself stays
  // in the map.
  EXPECT_EQ(cols->at("ghost").RelateTo, "ext_");
  EXPECT_EQ(cols->at("ghost").FieldType, "");
  // The copy of wbad cannot be parsed, so the name given in the relation, "legacy", is used
  // instead.
  EXPECT_EQ(cols->at("broken").RelateTo, "ext_legacy");
  EXPECT_EQ(cols->at("broken").FieldType, "legacy");
  // Resolving a relation caches a missing worksheet in the same way as a direct read.
  auto ghost = redis_->HGet(ctx_, project + "/table", "w404");
  ASSERT_TRUE(ghost.has_value());
  EXPECT_EQ(*ghost, "{}");
}

TEST_F(BllTest, ColumnMapFollowsChangesOfRelatedWorksheets) {
  std::string project = NewProject(
      "relchange", {{"w1", Definition("orders", R"({"b": {"type": "object", "key": "cust", "relate": {"id": "w2"}}})")},
                    {"w2", Definition("customers", "{}")}});
  for (int read = 0; read < 2; ++read) {  // the second read may be served from what the first built
    auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
    ASSERT_TRUE(cols.has_value()) << cols.error().Message();
    EXPECT_EQ(cols->at("cust").RelateTo, "ext_customers");
  }
  // Only the copy of w2 changes and w1 is untouched, so a column map kept for w1 must also depend
  // on the worksheets it relates to.
  ASSERT_TRUE(service::cache::Update(ctx_, *redis_, project, "table", "w2", Definition("clients", "{}")).has_value());
  auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_TRUE(cols.has_value()) << cols.error().Message();
  EXPECT_EQ(cols->at("cust").RelateTo, "ext_clients");
  EXPECT_EQ(cols->at("cust").FieldType, "clients");

  // a related copy that became unreadable is logged and the column keeps the relation's own name
  ASSERT_TRUE(redis_->HSet(ctx_, project + "/table", {service::redisdb::Value("w2"), service::redisdb::Value("[1")})
                  .has_value());
  cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_TRUE(cols.has_value()) << cols.error().Message();
  // This relation has no name of its own, so the result is empty, without the "ext_" that a
  // missing worksheet gives.
  EXPECT_EQ(cols->at("cust").RelateTo, "");
}

// A damaged copy of the requested worksheet is an error, unlike one of a related worksheet. It is
// not taken for a miss either: w1 is not in the document store, so a fallback would have given an
// empty map and success.
TEST_F(BllTest, UnreadableCachedDefinitionFails) {
  std::string project = NewProject("badcopy");
  ASSERT_TRUE(redis_->HSet(ctx_, project + "/table", {service::redisdb::Value("w1"), service::redisdb::Value("{oops")})
                  .has_value());
  auto cols = getTableSchemaColsNameMap(ctx_, *worksheets_, project, "w1");
  ASSERT_FALSE(cols.has_value());
  EXPECT_FALSE(cols.error().Message().empty());
}

// A case with error set expects the step to fail and ignores stored and returned; in the others
// both must be JSON text, since they are parsed.
struct RecordCase {
  const char* name;
  const char* properties;  // schema of worksheet "w1" named "orders"
  const char* data;
  const char* stored;    // expected stored record without "id" (nullptr: nothing stored)
  const char* returned;  // expected returned document without "id"
  const char* error;     // expected error text (substring), when the step fails
};

TEST_F(BllTest, AddTableRecordCases) {
  // The date cases are meant to run under the pinned zone, so the test stops if setting it failed.
  ASSERT_TRUE(kZonePinned);
  // In "dates", the bare date for "dt" gains midnight, the year column "y" is dropped, and "n",
  // which has no column, passes unchanged. The layout is in Go's notation, where 15 stands for the
  // hour: 08:09 with a Z suffix gives "08h", not shifted to the pinned zone. In "relations",
  // objects are stored whole but returned as names plus an "Id" field, and entry n2 is left out of
  // both because it has no name.
  const RecordCase cases[] = {
      {"unknown column", "{}", R"({"a": 1})", R"({"a": 1})", R"({"a": 1})", nullptr},
      {"dates", R"({"p1": {"type": "string", "key": "d", "format": "date"},
                    "p2": {"type": "string", "key": "dt", "format": "datetime"},
                    "p3": {"type": "string", "key": "t", "format": "time"},
                    "p4": {"type": "string", "key": "y", "format": "year"},
                    "p5": {"type": "string", "key": "c", "format": "custom", "layout": "2006/01/02 15h"}})",
       R"({"d": "2021-03-04T08:09:10", "dt": "2021-03-04", "t": "2021-03-04 08:09:10", "y": "2021-03-04",
           "c": "2021-03-04T08:09:10.123Z", "n": 7})",
       R"({"d": "2021-03-04", "dt": "2021-03-04 00:00:00", "t": "08:09:10", "c": "2021/03/04 08h", "n": 7})",
       R"({"d": "2021-03-04", "dt": "2021-03-04 00:00:00", "t": "08:09:10", "c": "2021/03/04 08h", "n": 7})", nullptr},
      {"relations", R"({"r": {"type": "object", "key": "u", "relateTo": "User"},
                        "l": {"type": "array", "key": "list", "relateTo": "Node"}})",
       R"({"u": {"id": "u1", "name": "Li"}, "list": [{"id": "n1", "name": "A"}, {"id": "n2"}]})",
       R"({"u": {"id": "u1", "name": "Li"}, "list": [{"id": "n1", "name": "A"}]})",
       R"({"u": "Li", "uId": "u1", "list": ["A"], "listId": ["n1"]})", nullptr},
      {"bad date", R"({"p1": {"type": "string", "key": "d", "format": "date"}})", R"({"d": "yesterday", "a": 1})",
       nullptr, nullptr, "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project per case keeps earlier requests out of LastStored and earlier definitions of
    // w1 out of the cache.
    std::string project = NewProject("rec", {{"w1", Definition("orders", c.properties)}});
    Document settings = {
        {"name", "task"}, {"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", Document::parse(c.data)}};
    auto got = AddTableRecord(ctx_, Clients(), project, settings);
    auto stored = LastStored(project);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      // Conversion fails before anything is sent, so the valid field "a" is not stored on its own.
      EXPECT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The outer value tells success from failure and the inner one whether there is a document,
    // hence the double dereference below.
    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE(stored.has_value());
    Document returned = **got;
    ASSERT_TRUE((*stored)["id"].is_string());
    // The data had no id, so the step made one, a string of 24 characters.
    EXPECT_EQ((*stored)["id"].get<std::string>().size(), 24u);
    EXPECT_EQ(returned["id"], (*stored)["id"]);
    // The generated id differs on each run; once both sides are known to agree on it, it is
    // removed so the rest can be compared with fixed text.
    stored->erase("id");
    returned.erase("id");
    EXPECT_EQ(*stored, Document::parse(c.stored)) << stored->dump();
    EXPECT_EQ(returned, Document::parse(c.returned)) << returned.dump();
  }
}

TEST_F(BllTest, SuppliedIdKeptAndSettingsTypeChecked) {
  std::string project = NewProject("id", {{"w1", Definition("orders", "{}")}});
  Document settings = {{"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", {{"id", 42}, {"x", "y"}}}};
  auto got = AddTableRecord(ctx_, Clients(), project, settings);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A supplied id is kept with its type: the number 42 is neither replaced nor turned into a
  // string.
  EXPECT_EQ((**got)["id"], 42);
  auto stored = LastStored(project);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["id"], 42);

  // A number where the worksheet id should be a string is refused, and the error names the path of
  // the setting.
  Document bad = {{"table", {{"id", 5}}}, {"data", Document::object()}};
  auto failed = AddTableRecord(ctx_, Clients(), project, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("table.id"), std::string::npos) << failed.error().Message();
}

TEST_F(BllTest, SaveFailureIsReturned) {
  std::string project = NewProject("savefail", {{"w1", Definition("orders", "{}")}});
  ASSERT_TRUE(control_
                  ->Script({{"method", "POST"},
                            {"path", "/ext/ext/broken"},
                            {"status", 500},
                            {"body", "  worksheet is read-only\n"},
                            {"times", 1}})
                  .has_value());
  // The definition of w1 is named "orders", but the request goes to the name in the settings,
  // "broken", and so meets the scripted failure.
  Document settings = {{"table", {{"id", "w1"}, {"name", "broken"}}}, {"data", {{"a", 1}}}};
  auto got = AddTableRecord(ctx_, Clients(), project, settings);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "worksheet is read-only");

  // no token for the project: the store's not-found error, nothing sent
  Document other = {{"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", {{"a", 1}}}};
  // Takes a name without calling NewProject, so neither token nor worksheet exists. The missing
  // worksheet is no error, which lets the step get as far as the token lookup.
  std::string tokenless = UniqueProject("tokenless");
  auto none = AddTableRecord(ctx_, Clients(), tokenless, other);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "redis: nil");
}

}  // namespace
}  // namespace tabfill::bll
