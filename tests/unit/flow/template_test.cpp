// Template substitution and the settings walk, with variables as JSON text.
#include <gtest/gtest.h>

#include "service/api/api.h"
#include "service/flow/flow.h"

namespace {

using service::Document;
using namespace service::flow;

const auto kCtx = service::Context::Background();

// `want` is a Document so that a row can expect a number, list or null as well as text. In a
// failing row it must hold a string, because RunCases reads it as one.
struct Case {
  const char* tpl;
  const char* vars;
  Document want;  // expected value, or the expected error text when `fails`
  bool fails = false;
};

// Puts each template under the key "v" of an object, so it passes through the settings walk. A
// failing ASSERT returns from this helper, which leaves the remaining rows of the table unchecked.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    auto r = ConvertVariable(kCtx, nullptr, tc.vars, Document{{"v", tc.tpl}});
    if (tc.fails) {
      ASSERT_FALSE(r) << tc.tpl;
      EXPECT_EQ(r.error().Message(), tc.want.get<std::string>()) << tc.tpl;
      continue;
    }
    ASSERT_TRUE(r) << tc.tpl << ": " << r.error().Message();
    EXPECT_EQ((*r)["v"], tc.want) << tc.tpl;
    // The JSON library's == takes 3 and 3.0 for equal, so the type is compared on its own: "{#${a}
    // + 1#}" with a = 2 has to give an integer, not a double.
    EXPECT_EQ((*r)["v"].type(), tc.want.type()) << tc.tpl;
  }
}

// A marker that is the whole text yields the variable with its JSON type; inside other text it is
// written out, so a = 5 gives the number 5 for "${a}" but "v=5" for "v=${a}", and null becomes
// empty text. A path ends at the first closing brace: "${{a}}" looks up "{a" and leaves one brace
// behind. "@#$" turns into "$", but in "@#${a}" the marker takes the dollar sign.
TEST(Template, VariableMarkers) {
  RunCases({
      {"${a}", R"({"a":5})", 5},
      {"v=${a}", R"({"a":5})", "v=5"},
      {"v=${a}", R"({"a":1.50})", "v=1.5"},
      {"v=${a}", R"({"a":1e3})", "v=1000"},
      {"v=${a}", R"({"a":null})", "v="},
      {"${a}", R"({"a":null})", nullptr},
      {"${a}", R"({"a":{"x":1}})", Document{{"x", 1}}},
      {"[${a}]", R"({"a":{"x": 1}})", R"([{"x": 1}])"},
      {"${a}", R"({"a":[1,"b"]})", Document::array({1, "b"})},
      {"${a}", R"({"a":"text"})", "text"},
      {"${a}", R"({"a":true})", true},
      {"${a}", R"({"a":12345678901234567})", int64_t{12345678901234567}},
      {"{{a}}", R"({"a":5})", 5},
      {"${a}-${a}", R"({"a":"x"})", "x-x"},
      {"${a.b.0}/${a.c}", R"({"a":{"b":["p"],"c":2}})", "p/2"},
      {"${a.#}", R"({"a":[1,2,3]})", 3},
      {"${a}{{b}}", R"({"a":1,"b":2})", "12"},
      // The same path in both forms: only the double-brace occurrences are replaced.
      {"${a} {{a}}", R"({"a":1})", "${a} 1"},
      {"${a\n}", R"({"a":1})", "${a\n}"},
      {"${a}\n${b}", R"({"a":1,"b":2})", "1\n2"},
      {"no marker", R"({})", "no marker"},
      {"${}", R"({"":1})", "${}"},
      {"${a}}", R"({"a":1})", "1}"},
      {"${{a}}", R"({"a":1,"{a":2})", "2}"},
      {"price @#$5", R"({})", "price $5"},
      {"@#${a}", R"({"a":"b"})", "@#b"},
      {"${missing}", R"({"a":1})", "替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确", true},
      {"x ${a} ${missing}", R"({"a":1})", "替换模版[x ${a} ${missing}]数据错误,变量值[missing]不存在或格式不正确",
       true},
  });
}

// A script that is the whole text keeps its result's type; with text around it, the result is
// written in as text, lists as JSON. A script without a variable is not run: "{#1 + 1#}" only
// loses its markers. The row with p = "$" shows the order of passes: the script returns "${b}",
// the text becomes "${b}/0", and variable substitution then makes it "B/0". A line break inside
// the markers keeps the script from being recognized, though ${a} is still replaced.
TEST(Template, ScriptMarkers) {
  RunCases({
      {"{#${a} + 1#}", R"({"a":2})", 3},
      {"{#${a} * 2#}", R"({"a":0.75})", 1.5},
      {"Total: {#${a} * 2#}", R"({"a":1.5})", "Total: 3"},
      {"<js>{{name}}.toUpperCase()</js>", R"({"name":"abc"})", "ABC"},
      {"{#moment(${t}).format('YYYY')#}", R"({"t":"2019-05-06"})", "2019"},
      {"{#_.sum(${list})#}", R"({"list":[1,2,3]})", 6},
      {"{#1 + 1#}", R"({})", "1 + 1"},
      {"{#${a.b} + ${a.b}#}", R"({"a":{"b":4}})", 8},
      {"{#[${a}, 2]#}", R"({"a":1})", Document::array({1, 2})},
      {"[{#[${a}, 2]#}]", R"({"a":1})", "[1,2]"},
      {"{#${a} + 1#}-{#${a} + 2#}", R"({"a":1})", "2-3"},
      // The script's text output is substituted as a variable template afterwards.
      {"{#${p} + '{b}'#}/{#${a}#}", R"({"a":0,"p":"$","b":"B"})", "B/0"},
      {"{#${a} + 1#} and ${b}", R"({"a":1,"b":"x"})", "2 and x"},
      {"{#${missing} + 1#}", R"({})", "替换模版[{#${missing} + 1#}]数据错误,变量值[missing]不存在或格式不正确", true},
      {"{#(() => { throw new Error('no') })(${a})#}", R"({"a":1})",
       "替换模版[{#(() => { throw new Error('no') })(${a})#}]数据错误,脚本函数执行错误,Error: no", true},
      {"{#${a} +#}", R"({"a":1})",
       "替换模版[{#${a} +#}]数据错误,脚本执行错误,SyntaxError: expected expression, got '}'", true},
      {"{#${a}\n+ 1#}", R"({"a":1})", "{#1\n+ 1#}"},
  });
}

TEST(Template, WalkConvertsInPlaceAndRewritesKeys) {
  Document settings = Document::parse(R"({
    "@#$set": {"name": "${user.name}", "n": "${n}", "list": ["${n}", 2, null, {"k@#$": "{{n}}"}]},
    "$keep": "plain",
    "flag": true,
    "num": 1.25,
    "none": null,
    "docs": [{"a": "${n}"}, {"b": "v=${n}"}]
  })");
  auto r = ConvertVariable(kCtx, nullptr, R"({"n":7,"user":{"name":"Ann"}})", settings);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Document::parse(R"({
    "$set": {"name": "Ann", "n": 7, "list": [7, 2, null, {"k$": 7}]},
    "$keep": "plain",
    "flag": true,
    "num": 1.25,
    "none": null,
    "docs": [{"a": 7}, {"b": "v=7"}]
  })"));
  // An escaped key that unescapes to a key already there replaces that key's value; plain texts,
  // with or without stray marker characters, stay as they are.
  auto c = ConvertVariable(kCtx, nullptr, R"({"n":7})",
                           Document::parse(R"({"x$": "old", "x@#$": "${n}", "t": "a { b < c", "u": "no markers"})"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, Document::parse(R"({"x$": 7, "t": "a { b < c", "u": "no markers"})"));
  // Scalars pass unchanged.
  for (const Document& d : {Document(3), Document(2.5), Document(false), Document(nullptr)}) {
    auto s = ConvertVariable(kCtx, nullptr, "{}", d);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, d);
  }
}

// The inner braces build a list of two strings, so the bad marker sits two objects and a list
// deep. The message quotes the text that failed, not its place in the settings.
TEST(Template, WalkStopsAtTheFirstError) {
  auto r = ConvertVariable(kCtx, nullptr, R"({"a":1})", Document{{"x", {{"y", {"ok", "${nope}"}}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "替换模版[${nope}]数据错误,变量值[nope]不存在或格式不正确");
}

// Each function removes one marker form from both ends, and the lengths differ: "${" and "}" are
// two characters and one, "<js>" and "</js>" four and five.
TEST(Template, StripFunctions) {
  EXPECT_EQ(TrimSymbol("${a.b}"), "a.b");
  EXPECT_EQ(TrimTemplateSymbol("{{a}}"), "a");
  EXPECT_EQ(TrimScriptSymbol("{#1+1#}"), "1+1");
  EXPECT_EQ(TrimJsSymbol("<js>x</js>"), "x");
}

// A path used in a script becomes a single property name, dot included, so the body reads c["a.b"]
// and not c.a.b. The path a.b appears twice but is passed once, and 1 + 1 + 2 gives 4.
TEST(Template, ScriptVariablesBecomePropertiesOfC) {
  ::testing::internal::CaptureStdout();
  auto v = TemplateScript(kCtx, nullptr, "${a.b} + ${a.b} + {{c}}", R"({"a":{"b":1},"c":2})");
  // The captured output is taken before the first ASSERT, since a failing ASSERT returns at once
  // and would leave stdout redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Export(), 4);
  EXPECT_NE(out.find(R"(脚本处理的值 [{"a.b":1,"c":2}])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(脚本 function handler(c) { return c["a.b"] + c["a.b"] + c["c"] })"), std::string::npos) << out;
}

TEST(Reference, FormsResolvedWithoutTheApi) {
  using namespace std::chrono;
  // 2024-03-05 06:07:08 UTC
  auto now = system_clock::time_point(seconds(1709618828));
  // The expected times are in UTC, so the process time zone is set before any formatting; tzset
  // makes the C library read the new TZ value.
  setenv("TZ", "UTC", 1);
  tzset();
  struct RefCase {
    const char* path;
    const char* vars;
    const char* want;  // text form, or error text when fails
    bool fails;
  };
  // "#$time" must be followed by the end or a comma: ",date" shortens the text, ",x" falls back to
  // the full form, and "#$timer" is an error. "a.#$user.name" with an empty project and no record
  // reports the project, so that check comes before the record's id. For table "node", uid is
  // answered from the id in the variables.
  const RefCase cases[] = {
      {"#$time", "{}", "2024-03-05 06:07:08", false},
      {"#$time,date", "{}", "2024-03-05", false},
      {"#$time,x", "{}", "2024-03-05 06:07:08", false},
      {"#$timer", "{}", "系统时间变量格式不正确", true},
      {"#$timestamp,date", "{}", "系统时间变量格式不正确", true},
      {"#$systemVariable", R"({"#project":"p1"})", "变量[#$systemVariable]配置格式不正确", true},
      {"a.#$user", R"({"#project":"p1"})", "变量[a.#$user]配置格式不正确", true},
      {"#$systemVariable.limit", "{}", "项目ID变量为空", true},
      {"a.#$user.name", R"({"#project":""})", "项目ID变量为空", true},
      {"a.#$user.name", R"({"#project":"p1","a":{"#$user":{"_tableName":"user"}}})",
       "项目[p1]变量[a.#$user.name]ID变量为空", true},
      {"a.#$user.name", R"({"#project":"p1","a":{"#$user":{"id":"u1"}}})", "项目[p1]变量[a.#$user.name]表名变量为空",
       true},
      {"a.#$n.uid", R"({"#project":"p1","a":{"#$n":{"id":"n-7","_tableName":"node"}}})", "n-7", false},
      {"a.#$n.uid", R"({"#project":"p1","a":{"#$n":{"id":42,"_tableName":"node"}}})", "42", false},
      {"a.#$x.name", R"({"#project":"p1","a":{"#$x":{"id":"1","_tableName":"gateway"}}})",
       "项目[p1]变量[a.#$x.name]变量不存在", true},
      // Without a "#$" component the first component is the marker.
      {"a.name", R"({"#project":"p1","a":{"id":"1","_tableName":"other"}})", "项目[p1]变量[a.name]变量不存在", true},
  };
  for (const auto& tc : cases) {
    auto r = FindExtraAt(kCtx, nullptr, tc.path, tc.vars, now);
    if (tc.fails) {
      ASSERT_FALSE(r) << tc.path;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.path;
    } else {
      ASSERT_TRUE(r) << tc.path << ": " << r.error().Message();
      EXPECT_EQ(r->String(), tc.want) << tc.path;
    }
  }
  // A node uid keeps the type it has in the variables.
  auto n = FindExtra(kCtx, nullptr, "a.#$n.uid", R"({"#project":"p1","a":{"#$n":{"id":42,"_tableName":"node"}}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Value(), 42);
  // Through a template: a reference path that is not in the variables.
  auto t = ConvertVariable(kCtx, nullptr, "{}", Document{{"at", "${#$time,date}"}});
  ASSERT_TRUE(t) << t.error().Message();
  // ConvertVariable is given no time, so the date itself cannot be pinned. Its length can: 4 + 1 +
  // 2 + 1 + 2 characters, as in 2024-03-05.
  EXPECT_EQ((*t)["at"].get<std::string>().size(), 10u);
}

// The system-variable answer as the API client decodes it: a null answer is an empty list, a null
// element a record with nothing set; anything else that is not a list of records is an error.
TEST(SystemVariables, DecodeNullAnswersAndElements) {
  struct Row {
    const char* answer;
    bool ok;
    size_t size;
    const char* first_uid;
    const char* first_value;  // JSON text
  };
  // A null element still takes a place in the list, so a null followed by a record has size 2 and
  // an empty first uid. An absent value and a null value both end up as null.
  const Row rows[] = {
      {"null", true, 0, "", ""},
      {"[]", true, 0, "", ""},
      {"[null]", true, 1, "", "null"},
      {R"([null,{"uid":"limit","value":5}])", true, 2, "", "null"},
      {R"([{"uid":"limit","type":"number","value":5},null])", true, 2, "limit", "5"},
      {R"([{"uid":"limit","value":null}])", true, 1, "limit", "null"},
      {R"([{"uid":"limit"}])", true, 1, "limit", "null"},
      {"{}", false, 0, "", ""},
      {"[5]", false, 0, "", ""},
      {R"(["limit"])", false, 0, "", ""},
      {"5", false, 0, "", ""},
  };
  for (const auto& r : rows) {
    // The list starts with a leftover entry, so the size checks prove that decoding replaces the
    // content instead of adding to it; "null" and "[]" must both empty it.
    std::vector<SystemVariable> list{SystemVariable{"stale", "", 1}};
    auto st = service::api::Out::Into(&list).Decode(r.answer);
    ASSERT_EQ(st.has_value(), r.ok) << r.answer;
    if (!r.ok) continue;
    ASSERT_EQ(list.size(), r.size) << r.answer;
    if (r.size == 0) continue;
    EXPECT_EQ(list[0].Uid, r.first_uid) << r.answer;
    EXPECT_EQ(list[0].Value.dump(), r.first_value) << r.answer;
  }
}

}  // namespace
