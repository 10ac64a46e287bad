// The business step over fake worksheet definitions and a fake record store: what is read, what is
// stored, what is returned and what is logged.
#include <cstdlib>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "internal/app/bll/b_tabfill.h"
#include "service/logger/logger.h"
#include "tests/support/fakes/journal_fake.h"
#include "tests/support/fakes/record_store_fake.h"
#include "tests/support/fakes/worksheets_fake.h"

namespace tabfill::bll {
namespace {

using service::Context;
using service::Document;
using service::errors::Error;
using service::errors::Kind;

// Runs during static initialization, before main and so before a test body starts, and overwrites
// a TZ inherited from the shell. SetUp asserts the result, so a failed setenv stops the tests
// instead of letting the machine's zone into the date cases.
const bool kZonePinned = [] { return setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// Keeps the lines the logger writes, in its JSON form.
class LogCapture : public service::logger::Sink {
 public:
  // The view is copied into a string, because its characters belong to the caller and need not
  // outlive the call. The lock pairs with the one in Errors(), so a line can arrive while a test
  // is reading.
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // The messages written at error level.
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Parses with exceptions off: a line that is not JSON becomes a discarded value, fails
      // is_object() and is skipped. This depends on the "json" formatter that SetUp selects; with
      // text lines the result would be empty and the tests expecting no errors would prove
      // nothing.
      auto doc = Document::parse(l, nullptr, false);
      if (doc.is_object() && doc.value("level", "") == "error") out.push_back(doc.value("msg", ""));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds the text a worksheet read returns. Definition("orders", "{}") gives
// {"name":"orders","schema":{"properties":{}}}. The properties must be valid JSON, since a parse
// error here throws out of the test.
std::string Definition(const char* name, const char* properties) {
  return Document{{"name", name}, {"schema", {{"properties", Document::parse(properties)}}}}.dump();
}

// The table id is fixed to "w1", so a test has to set up that worksheet, whatever table name it
// passes. A data text of "null" becomes a JSON null, not a missing key.
Document Settings(const char* data, const char* table_name = "orders") {
  return {{"name", "task"}, {"table", {{"id", "w1"}, {"name", table_name}}}, {"data", Document::parse(data)}};
}

// regex_match has to cover the whole text, so 23 or 25 digits, or capital letters, are rejected
// without anchors in the pattern. The type check comes first because get<std::string>() throws on
// other types.
bool IsObjectIdHex(const Document& id) {
  static const std::regex hex("[0-9a-f]{24}");
  return id.is_string() && std::regex_match(id.get<std::string>(), hex);
}

// Swaps the process-wide logger's output and format for each test and puts them back afterwards.
// The fakes and the captured log are members, so each test starts with empty ones.
class AddRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZonePinned);
    // Format and output are read before they are replaced; the other way round, TearDown would
    // restore the capture instead of the earlier sink.
    json_before_ = service::logger::IsJSON();
    output_before_ = service::logger::GetOutput();
    service::logger::SetFormatter("json");
    service::logger::SetOutput(logs_);
  }
  void TearDown() override {
    service::logger::SetOutput(output_before_);
    service::logger::SetFormatter(json_before_ ? "json" : "text");
  }

  // Passes no job journal, so an "id" is not taken from an earlier claim and no lookup of a stored
  // record is made. Tests about repeated attempts go through JobAttempts instead.
  service::errors::Result<std::optional<Document>> Add(const Document& settings) {
    return AddTableRecord(ctx_, RecordPorts{worksheets_, store_}, kProject, settings);
  }

  static constexpr const char* kProject = "p1";
  Context ctx_ = Context::Background();
  FakeWorksheets worksheets_;
  FakeRecordStore store_;
  // Held by shared_ptr because the logger shares ownership of its sink; the test keeps its own
  // pointer to read the lines back.
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  bool json_before_ = false;
  std::shared_ptr<service::logger::Sink> output_before_;
};

// The stored and returned documents differ for relation columns. The store gets the related record
// as an object, while the caller gets its display value under the key and its id under the key
// plus "Id".
struct StoredCase {
  const char* name;
  const char* properties;  // of worksheet "w1"
  const char* data;
  const char* stored;    // the record stored, without "id"
  const char* returned;  // the document returned, without "id"
};

// Worksheet "w2" is set once, ahead of the loop, because the case with a "relate" entry has its
// definition read. "w1" is replaced for each case.
TEST_F(AddRecord, StoresTheShapedRecordAndReturnsItWithTheRelationExtras) {
  worksheets_.Set(kProject, "w2", Definition("customers", "{}"));
  // Take the relation list with n1 "A", n2 without a name, and "C" without an id. The second
  // element is dropped before storing, and the returned lists keep the order of the other two: "l"
  // is ["A", "C"] and "lId" is ["n1", null]. A missing id gives null instead of shortening the
  // list, so both lists can be read by the same index.
  const StoredCase cases[] = {
      {"keys without a column kept", "{}", R"({"a": 1, "b": {"c": [1]}})", R"({"a": 1, "b": {"c": [1]}})",
       R"({"a": 1, "b": {"c": [1]}})"},
      {"date columns written in their form",
       R"({"p1": {"type": "string", "key": "d", "format": "date"},
           "p2": {"type": "string", "key": "dt", "format": "datetime"},
           "p3": {"type": "string", "key": "t", "format": "time"},
           "p4": {"type": "string", "key": "c", "format": "custom", "layout": "2006/01/02 15h"},
           "p5": {"type": "string", "key": "e", "format": "custom"}})",
       R"({"d": "2021-03-04T08:09:10", "dt": "2021-03-04", "t": "2021-03-04 08:09:10", "c": "2021-03-04 08:09:10",
           "e": "2021-03-04"})",
       R"({"d": "2021-03-04", "dt": "2021-03-04 00:00:00", "t": "08:09:10", "c": "2021/03/04 08h", "e": ""})",
       R"({"d": "2021-03-04", "dt": "2021-03-04 00:00:00", "t": "08:09:10", "c": "2021/03/04 08h", "e": ""})"},
      {"date columns keep values that are no text",
       R"({"p1": {"type": "string", "key": "d", "format": "date"}, "p2": {"type": "string", "key": "n", "format": "date"}})",
       R"({"d": 20210304, "n": null})", R"({"d": 20210304, "n": null})", R"({"d": 20210304, "n": null})"},
      {"a format none of the four drops a text and keeps a number",
       R"({"p1": {"type": "string", "key": "y", "format": "year"}, "p2": {"type": "string", "key": "z", "format": "year"}})",
       R"({"y": "2021-03-04", "z": 2021})", R"({"z": 2021})", R"({"z": 2021})"},
      {"single relation to a built-in table", R"({"p1": {"type": "object", "key": "u", "relateTo": "User"}})",
       R"({"u": {"id": "u1", "name": "Li"}})", R"({"u": {"id": "u1", "name": "Li"}})", R"({"u": "Li", "uId": "u1"})"},
      {"single relation to a worksheet uses the relate field",
       R"({"p1": {"type": "object", "key": "c", "relate": {"id": "w2", "fields": [{"key": "title"}, {"key": "code"}]}}})",
       R"({"c": {"id": "c1", "title": "T", "code": "K"}})", R"({"c": {"id": "c1", "title": "T", "code": "K"}})",
       R"({"c": "K", "cId": "c1"})"},
      {"related record without the display field left out",
       R"({"p1": {"type": "object", "key": "u", "relateTo": "User"}})", R"({"u": {"id": "u1"}, "a": 1})", R"({"a": 1})",
       R"({"a": 1})"},
      {"null display value and no id", R"({"p1": {"type": "object", "key": "u", "relateTo": "User"}})",
       R"({"u": {"name": null}})", R"({"u": {"name": null}})", R"({"u": null, "uId": null})"},
      {"relation list keeps the records with a display value",
       R"({"p1": {"type": "array", "key": "l", "relateTo": "Node"}})",
       R"({"l": [{"id": "n1", "name": "A"}, {"id": "n2"}, {"name": "C"}]})",
       R"({"l": [{"id": "n1", "name": "A"}, {"name": "C"}]})", R"({"l": ["A", "C"], "lId": ["n1", null]})"},
      {"relation list of texts kept whole", R"({"p1": {"type": "array", "key": "l", "relateTo": "Node"}})",
       R"({"l": ["n1", "n2"]})", R"({"l": ["n1", "n2"]})", R"({"l": ["n1", "n2"]})"},
      {"relation list stops at the first element that is no record",
       R"({"p1": {"type": "array", "key": "l", "relateTo": "Node"}})", R"({"l": [{"id": "n1", "name": "A"}, 7]})",
       R"({"l": [{"id": "n1", "name": "A"}]})", R"({"l": ["A"], "lId": ["n1"]})"},
      {"empty relation list and list without display values left out",
       R"({"p1": {"type": "array", "key": "l", "relateTo": "Node"}, "p2": {"type": "array", "key": "m", "relateTo": "Node"}})",
       R"({"l": [], "m": [{"id": "n1"}]})", "{}", "{}"},
      {"column without format or relation keeps records and lists",
       R"({"p1": {"type": "object", "key": "o"}, "p2": {"type": "array", "key": "l"}})",
       R"({"o": {"id": "x", "name": "X"}, "l": [{"name": "Y"}]})",
       R"({"o": {"id": "x", "name": "X"}, "l": [{"name": "Y"}]})",
       R"({"o": {"id": "x", "name": "X"}, "l": [{"name": "Y"}]})"},
      {"extras replace stored values in the returned document",
       R"({"p1": {"type": "object", "key": "u", "relateTo": "User"}})",
       R"({"u": {"id": "u1", "name": "Li"}, "uId": "old"})", R"({"u": {"id": "u1", "name": "Li"}, "uId": "old"})",
       R"({"u": "Li", "uId": "u1"})"},
      {"no data stores only the id", "{}", "null", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worksheets_.Set(kProject, "w1", Definition("orders", c.properties));
    // The store keeps the records of earlier cases, so each case is measured against the count
    // before it: exactly one more record, and it is the last.
    const size_t before = store_.Records().size();
    auto got = Add(Settings(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The result has two layers: an outer one that may hold an error, and an optional that may
    // hold no document. Both are checked before **got is read.
    ASSERT_TRUE(got->has_value());
    auto records = store_.Records();
    ASSERT_EQ(records.size(), before + 1);
    auto saved = records.back();
    EXPECT_EQ(saved.project, kProject);
    EXPECT_EQ(saved.table, "orders");
    Document stored = saved.record, returned = **got;
    // On a missing key operator[] inserts a null, which IsObjectIdHex rejects, so a record without
    // an "id" fails here. The new id differs from run to run, hence it is compared between the two
    // documents and then erased from both.
    EXPECT_TRUE(IsObjectIdHex(stored["id"])) << stored.dump();
    EXPECT_EQ(returned["id"], stored["id"]);
    stored.erase("id");
    returned.erase("id");
    // Compares parsed documents, not texts, so spacing in the case table does not matter.
    EXPECT_EQ(stored, Document::parse(c.stored)) << stored.dump();
    EXPECT_EQ(returned, Document::parse(c.returned)) << returned.dump();
  }
  // Dropping a value, such as a text under an unknown format or a related record without a display
  // field, is not logged as an error.
  EXPECT_TRUE(logs_->Errors().empty());
}

// The worksheet named in the settings is read first and the related one second, both under the
// job's project. The related definition is needed even though the data has no value for column
// "c".
TEST_F(AddRecord, ReadsTheWorksheetOfTheSettingsInTheProject) {
  worksheets_.Set(kProject, "w1",
                  Definition("orders", R"({"p1": {"type": "object", "key": "c", "relate": {"id": "w2"}}})"));
  ASSERT_TRUE(Add(Settings(R"({"a": 1})")).has_value());
  auto reads = worksheets_.Reads();
  // A lower bound, so further reads are allowed; only the first two are pinned.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], std::make_pair(std::string(kProject), std::string("w1")));
  EXPECT_EQ(reads[1], std::make_pair(std::string(kProject), std::string("w2")));
  // Every job reads the definitions again.
  ASSERT_TRUE(Add(Settings(R"({"a": 1})")).has_value());
  EXPECT_GE(worksheets_.Reads().size(), reads.size() + 1);
}

// The presence of the key decides, not its value: a null or an object under "id" is kept like a
// number or a text. Only data without the key gets a new id.
TEST_F(AddRecord, SuppliedIdStoredUnchangedAndNewIdsDiffer) {
  worksheets_.Set(kProject, "w1", Definition("orders", "{}"));
  for (const char* id : {"42", R"("own")", "null", R"({"a": 1})"}) {
    SCOPED_TRACE(id);
    // The case text is pasted in as raw JSON, so "own" carries its own quotes. The joined string
    // is a temporary that lives until the whole statement ends, long enough for Settings to parse
    // it.
    auto got = Add(Settings((std::string(R"({"id": )") + id + "}").c_str()));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ((**got)["id"], Document::parse(id));
    EXPECT_EQ(store_.Records().back().record["id"], Document::parse(id));
  }
  auto first = Add(Settings("{}"));
  auto second = Add(Settings("{}"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(IsObjectIdHex((**first)["id"]));
  EXPECT_NE((**first)["id"], (**second)["id"]);
}

// Each case has one field of the wrong type, and the error must name that field.
TEST_F(AddRecord, SettingsThatDoNotDecodeFailBeforeAnythingIsRead) {
  const struct {
    Document settings;
    const char* mentions;
  } cases[] = {
      {{{"table", {{"id", 5}}}, {"data", Document::object()}}, "table.id"},
      {{{"table", {{"id", "w1"}, {"name", true}}}}, "table.name"},
      {{{"table", {{"id", "w1"}}}, {"data", {1, 2}}}, "data"},
      {{{"table", "w1"}}, "entity.Table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto got = Add(c.settings);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.mentions), std::string::npos) << got.error().Message();
  }
  // No read, no record and no error line: decoding comes before the first use of either port, and
  // its error is returned without being logged by this step.
  EXPECT_TRUE(worksheets_.Reads().empty());
  EXPECT_TRUE(store_.Records().empty());
  EXPECT_TRUE(logs_->Errors().empty());
}

// A failed read and a definition of the wrong shape take the same way out: one error line, the
// same text returned, the step marked as kColumnMap, and nothing stored.
TEST_F(AddRecord, ColumnMapFailuresAreLoggedAndReturned) {
  const struct {
    const char* name;
    std::function<void(FakeWorksheets&)> arrange;
    // Left empty where the wording comes from the JSON parser; that case then only requires some
    // text.
    std::string error;
    Kind kind;
  } cases[] = {
      {"read fails", [](FakeWorksheets& w) { w.Fail(kProject, "w1", Error("redis: nil", Kind::kRedisNil)); },
       "redis: nil", Kind::kRedisNil},
      {"definition is no JSON", [](FakeWorksheets& w) { w.Set(kProject, "w1", "{oops"); }, "", Kind::kNone},
      {"definition is a list", [](FakeWorksheets& w) { w.Set(kProject, "w1", "[1]"); },
       "json: cannot unmarshal array into value of type map[string]interface {}", Kind::kNone},
      {"definition is a number", [](FakeWorksheets& w) { w.Set(kProject, "w1", "7"); },
       "json: cannot unmarshal value into value of type map[string]interface {}", Kind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A worksheet fake of its own, so a failure arranged for one case cannot reach the next. The
    // log is shared by the cases, hence the count taken before the call.
    FakeWorksheets worksheets;
    c.arrange(worksheets);
    auto before = logs_->Errors().size();
    auto got = AddTableRecord(ctx_, RecordPorts{worksheets, store_}, kProject, Settings(R"({"a": 1})"));
    ASSERT_FALSE(got.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_FALSE(got.error().Message().empty());
    if (c.kind != Kind::kNone) {
      EXPECT_TRUE(got.error().Is(c.kind));
    }
    auto errors = logs_->Errors();
    ASSERT_EQ(errors.size(), before + 1);
    // The logged line is a fixed prefix followed by the returned error's text, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(errors.back(), "流程中解析工作表字段失败:" + got.error().Message());
    EXPECT_EQ(got.error().step(), service::errors::Step::kColumnMap);
  }
  EXPECT_TRUE(store_.Records().empty());
}

// "2021-02-30" has the right shape but names no real day, and "2021/03/04" has the wrong
// separators. The good fields "a" and "z" around the date are not stored either: one unreadable
// date gives up the whole record.
TEST_F(AddRecord, UnreadableDateStoresNothing) {
  worksheets_.Set(kProject, "w1", Definition("orders", R"({"p1": {"type": "string", "key": "d", "format": "date"}})"));
  for (const char* text : {"yesterday", "2021-02-30", "2021/03/04"}) {
    SCOPED_TRACE(text);
    auto got = Add(Settings((std::string(R"({"a": 1, "d": ")") + text + R"(", "z": 2})").c_str()));
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Message().empty());
    auto errors = logs_->Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "时间范围字段格式错误:" + got.error().Message());
    EXPECT_EQ(got.error().step(), service::errors::Step::kNone) << "the envelope marks it the handler's";
  }
  EXPECT_TRUE(store_.Records().empty());
}

// The store's error must come back with both its text and its kind, so a caller can still tell a
// deadline from other failures.
TEST_F(AddRecord, StoreFailureIsLoggedAndReturnedUnchanged) {
  worksheets_.Set(kProject, "w1", Definition("orders", "{}"));
  store_.FailWith(Error("context deadline exceeded", Kind::kDeadlineExceeded));
  auto got = Add(Settings(R"({"a": 1})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(got.error().Is(Kind::kDeadlineExceeded));
  ASSERT_EQ(logs_->Errors().size(), 1u);
  EXPECT_EQ(logs_->Errors().back(), "存储工作表记录失败:context deadline exceeded");
  EXPECT_EQ(got.error().step(), service::errors::Step::kStore);

  // A failure set on the fake stays until it is cleared. The same settings then succeed, which
  // shows the earlier failure left nothing behind.
  store_.FailWith(std::nullopt);
  EXPECT_TRUE(Add(Settings(R"({"a": 1})")).has_value());
}

// The definition changes between two calls with no notice to the code under test, and the same
// input must then be shaped the new way: first "2021-03-04", then "08:09:10".
TEST_F(AddRecord, ColumnMapFollowsChangedDefinitions) {
  worksheets_.Set(kProject, "w1", Definition("orders", R"({"p1": {"type": "string", "key": "d", "format": "date"}})"));
  auto got = Add(Settings(R"({"d": "2021-03-04 08:09:10"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((**got)["d"], "2021-03-04");
  worksheets_.Set(kProject, "w1", Definition("orders", R"({"p1": {"type": "string", "key": "d", "format": "time"}})"));
  got = Add(Settings(R"({"d": "2021-03-04 08:09:10"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((**got)["d"], "08:09:10");

  // A related worksheet's change shows too; one that cannot be read is logged and leaves the relation
  // with its own name.
  worksheets_.Set(
      kProject, "w1",
      Definition("orders", R"({"p1": {"type": "object", "key": "c", "relate": {"id": "w2", "name": "old"}}})"));
  worksheets_.Set(kProject, "w2", Definition("customers", "{}"));
  // Calls the column map directly, because the collection name of a relation does not show in the
  // returned document. It is "ext_" plus the related worksheet's current name, which wins over the
  // "old" in the relation.
  auto cols = getTableSchemaColsNameMap(ctx_, worksheets_, kProject, "w1");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->at("c").RelateTo, "ext_customers");
  worksheets_.Set(kProject, "w2", Definition("clients", "{}"));
  cols = getTableSchemaColsNameMap(ctx_, worksheets_, kProject, "w1");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->at("c").RelateTo, "ext_clients");
  // With the read failing, the name falls back to the relation's own, giving "ext_old". The call
  // still succeeds; the failure shows only in the log.
  worksheets_.Fail(kProject, "w2", Error("boom"));
  cols = getTableSchemaColsNameMap(ctx_, worksheets_, kProject, "w1");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->at("c").RelateTo, "ext_old");
  EXPECT_EQ(logs_->Errors().back(), "获取工作表(w2)缓存失败:boom");
}

// Attempts of one job, each with its own view of one journal, as the envelope makes them.
class JobAttempts {
 public:
  JobAttempts(RecordPorts ports, Document settings) : ports_(ports), settings_(std::move(settings)) {}

  // Runs one attempt in the order the steps depend on: the claim puts the minted id into the
  // journal, the business step uses it, and the result is noted last. A fresh JobJournal each time
  // means only `kept` carries anything from one attempt to the next.
  service::errors::Result<std::optional<Document>> Next(const Context& ctx, const char* project) {
    namespace journal = service::flow::journal;
    journal::Settings settings;
    // The deleter does nothing because `kept` is a member of this object; a normal shared_ptr
    // would try to delete it.
    settings.journal = std::shared_ptr<journal::Journal>(&kept, [](journal::Journal*) {});
    journal::JobJournal j(settings, job);
    j.Claim(ctx, project);
    auto out = AddTableRecord(ctx, ports_, project, settings_, &j);
    // Noted only when the attempt returned a document, so after a failure the entry holds the
    // claim without a result.
    if (out && *out) j.Stored(**out);
    return out;
  }
  std::optional<service::flow::journal::Entry> Entry() const {
    return kept.At(service::flow::journal::KeyOf("default", job));
  }

  service::flow::journal::FakeJournal kept;
  // The same identity for every attempt, so they all meet under one journal key, the one Entry()
  // computes.
  service::flow::journal::JobIdentity job{7, 70, 700, "task", "p1"};

 private:
  RecordPorts ports_;
  Document settings_;
};

// A job that comes back: the "id" minted for it is reused, and a record stored under it is returned,
// shaped as the first attempt returned it, instead of being stored again.
TEST_F(AddRecord, JobHandedOutAgainReusesItsMintedIdAndStoresOnce) {
  worksheets_.Set(kProject, "w1", Definition("orders", R"({"p1": {"type": "object", "key": "customer",
      "relate": {"id": "w2", "fields": [{"key": "name"}]}}})"));
  worksheets_.Set(kProject, "w2", Definition("customers", "{}"));
  JobAttempts job({worksheets_, store_}, Settings(R"({"qty": 2, "customer": {"id": "c1", "name": "ACME"}})"));

  // First attempt: the claim carries the minted id, kept when the store fails.
  store_.FailWith(Error("503 Service Unavailable"));
  // The store refuses this attempt, yet the entry must remain, since the next attempt can learn
  // the minted id only from it.
  ASSERT_FALSE(job.Next(ctx_, kProject));
  auto planned = job.Entry();
  ASSERT_TRUE(planned);
  const Document minted = planned->minted_id;
  EXPECT_TRUE(IsObjectIdHex(minted));
  EXPECT_EQ(store_.Finds(), 0) << "a first attempt asks for nothing";

  // Second attempt: nothing under that id yet (or the store cannot say): stored under the same id.
  store_.FailWith(std::nullopt);
  // The lookup fails while storing works again. A lookup that cannot answer must not fail the job:
  // the attempt goes on and stores under the minted id.
  store_.FailFindsWith(Error("connection refused"));
  auto second = job.Next(ctx_, kProject);
  ASSERT_TRUE(second && *second);
  ASSERT_EQ(store_.Records().size(), 1u);
  EXPECT_EQ(store_.Records()[0].record["id"], minted);

  // Third attempt, its result note lost: the stored record comes back with its extras, without the
  // fields the platform added.
  job.kept.SetText(service::flow::journal::KeyOf("default", job.job), [&] {
    // Works on a copy of the entry and clears only the result, so the claim and its minted id
    // stay. The attempt then has to find the record in the store instead of answering from the
    // journal.
    auto e = *job.Entry();
    e.result.reset();
    return e.Encode();
  }());
  store_.FailFindsWith(std::nullopt);
  // Adds two fields to the stored record that the job never sent. The third result must equal the
  // second, so they have to be left out of what is returned.
  store_.Annotate(minted, {{"_id", minted}, {"createTime", "2021-03-04 08:09:10"}});
  auto third = job.Next(ctx_, kProject);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(store_.Records().size(), 1u);
  EXPECT_EQ(**third, **second);
  EXPECT_EQ((**third)["customer"], "ACME");
  EXPECT_EQ((**third)["customerId"], "c1");

  // Data with an "id" of its own keeps it; without a journal entry nothing is looked up.
  const int finds = store_.Finds();
  // The null journal is passed explicitly: 42 is kept and the count of lookups does not move.
  auto own = AddTableRecord(ctx_, RecordPorts{worksheets_, store_}, kProject, Settings(R"({"id": 42})"), nullptr);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((**own)["id"], 42);
  EXPECT_EQ(store_.Finds(), finds);
}

// An "id" from the data is anyone's: a record found under it is taken only when it holds every value
// this attempt would store; otherwise the record is stored as the data says, and the platform's
// answer decides.
TEST_F(AddRecord, AnIdFromTheDataNeverCompletesWithAnotherProcesssRecord) {
  struct Case {
    const char* name;
    const char* found;  // what the worksheet holds under "X" before the job's second attempt
    bool stores;        // the second attempt sends its record
  };
  // For "fewer fields", the found record lacks "qty": 2, so it does not hold every value and the
  // job stores its own. In the third case all three values match and the extra "_id" and "ts" are
  // ignored. In the last, the number 1 is not the text "X".
  const Case cases[] = {
      {"another process's record", R"({"id": "X", "no": "B-7", "qty": 9})", true},
      {"fewer fields", R"({"id": "X", "no": "A-1"})", true},
      {"the same values, and fields of the platform", R"({"id": "X", "no": "A-1", "qty": 2, "_id": "X", "ts": 1})",
       false},
      {"an id of another type", R"({"id": 1, "no": "A-1", "qty": 2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the record counts at the end start from zero.
    FakeRecordStore store;
    worksheets_.Set(kProject, "w1", Definition("orders", "{}"));
    JobAttempts job({worksheets_, store}, Settings(R"({"id": "X", "no": "A-1", "qty": 2})"));
    // The first attempt has to fail after its claim; the entry it leaves is what makes the second
    // attempt look for a record.
    store.FailWith(Error("503 Service Unavailable"));
    ASSERT_FALSE(job.Next(ctx_, kProject));
    store.FailWith(std::nullopt);
    // Puts the foreign record straight into the store, bypassing the job, so it counts as the
    // first record.
    ASSERT_TRUE(store.SaveExt(ctx_, kProject, "orders", Document::parse(c.found)));

    auto second = job.Next(ctx_, kProject);
    ASSERT_TRUE(second && *second);
    // The answer is the same in all cases: the job's own values, without "_id" or "ts" even when
    // the found record was taken.
    EXPECT_EQ(**second, Document::parse(R"({"id": "X", "no": "A-1", "qty": 2})"));
    // The record placed by hand is one; a second appears only when the job sent its own.
    EXPECT_EQ(store.Records().size(), c.stores ? 2u : 1u);
  }
}

}  // namespace
}  // namespace tabfill::bll
