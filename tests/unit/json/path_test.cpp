/*
 * Checks path lookups over JSON text: Get(text, path) yields a QueryResult, which is then read as
 * a kind, raw text, a converted scalar, a parsed Document or a sequence of elements. Many lookups
 * share one constant document, so its spelling and key order are part of the expectations. The
 * tests share no mutable state and can run in any order. The last one feeds broken and very deeply
 * nested text, where a lookup has to return instead of crashing.
 */
#include "service/util/json/path.h"

#include <gtest/gtest.h>

#include <string>

namespace service::json {
namespace {

// The layout matters: Raw() is compared with this text byte for byte, so reformatting obj or
// writing 1.50 as 1.5 breaks expectations. Key order matters too: the wildcard a?b finds "a.b"
// only while that key stands before "a*b" and "a?b".
constexpr std::string_view kVars = R"({
  "#project": "p1",
  "#$user": {"name": "ann"},
  "@#$x": 7,
  "#": "hash key",
  "name": "Tom \"T\" \u4e2d\u6587 \ud83d\ude00",
  "price": 1.50,
  "big": 1e3,
  "neg": -12,
  "huge": 12345678901234567890,
  "exact": 9007199254740993,
  "frac": 0.1,
  "tiny": 1e-7,
  "nul": null,
  "t": true,
  "f": false,
  "obj": { "a" : 1, "b": [1, 2, {"c": "d"}] },
  "arr": [ {"k": 1, "v": "x"}, {"k": 2}, {"v": "z"}, 5 ],
  "nested": [[1, 2], [3]],
  "a.b": "dotted",
  "a*b": "star",
  "a?b": "question",
  "wild_one": 1,
  "emptyarr": [],
  "items": [{"tags": [{"n": 1}, {"n": 2}]}, {"tags": [{"n": 3}]}]
})";

struct Row {
  std::string path;
  Kind kind;
  // Tells the two kNull cases apart: nul exists with raw text null, missing does not exist and has
  // empty raw text, while String() is empty for both.
  bool exists;
  std::string raw;
  std::string text;
};

// Values found in the document keep their spelling, while lists made by # are written compactly:
// arr.#.k gives [1,2], skipping the two elements without k. Nested # steps nest the lists, so
// items.#.tags.#.n gives [[1,2],[3]].
TEST(JsonPath, LookupsKindsRawAndTextForm) {
  const Row rows[] = {
      // plain keys with the characters that mark special forms elsewhere
      {"#project", Kind::kString, true, R"("p1")", "p1"},
      {"#$user.name", Kind::kString, true, R"("ann")", "ann"},
      {"@#$x", Kind::kNumber, true, "7", "7"},
      {"#", Kind::kString, true, R"("hash key")", "hash key"},
      // strings are unescaped, surrogate pairs joined
      {"name", Kind::kString, true, R"("Tom \"T\" \u4e2d\u6587 \ud83d\ude00")", "Tom \"T\" 中文 😀"},
      // text form of numbers
      {"price", Kind::kNumber, true, "1.50", "1.5"},
      {"big", Kind::kNumber, true, "1e3", "1000"},
      {"neg", Kind::kNumber, true, "-12", "-12"},
      {"huge", Kind::kNumber, true, "12345678901234567890", "12345678901234567890"},
      {"frac", Kind::kNumber, true, "0.1", "0.1"},
      {"tiny", Kind::kNumber, true, "1e-7", "0.0000001"},
      // null exists, missing does not
      {"nul", Kind::kNull, true, "null", ""},
      {"missing", Kind::kNull, false, "", ""},
      {"t", Kind::kTrue, true, "true", "true"},
      {"f", Kind::kFalse, true, "false", "false"},
      // objects and arrays keep their text as written
      {"obj", Kind::kJSON, true, R"({ "a" : 1, "b": [1, 2, {"c": "d"}] })", R"({ "a" : 1, "b": [1, 2, {"c": "d"}] })"},
      {"obj.a", Kind::kNumber, true, "1", "1"},
      {"obj.b.2.c", Kind::kString, true, R"("d")", "d"},
      {"obj.b.1", Kind::kNumber, true, "2", "2"},
      {"obj.b.3", Kind::kNull, false, "", ""},
      {"obj.b.x", Kind::kNull, false, "", ""},
      {"obj.a.b", Kind::kNull, false, "", ""},
      // "#" on arrays: length and list over the elements
      {"arr.#", Kind::kNumber, true, "4", "4"},
      {"emptyarr.#", Kind::kNumber, true, "0", "0"},
      {"arr.#.k", Kind::kJSON, true, "[1,2]", "[1,2]"},
      {"arr.#.v", Kind::kJSON, true, R"(["x","z"])", R"(["x","z"])"},
      {"emptyarr.#.v", Kind::kJSON, true, "[]", "[]"},
      {"nested.#.#", Kind::kJSON, true, "[2,1]", "[2,1]"},
      {"items.#.tags.#.n", Kind::kJSON, true, "[[1,2],[3]]", "[[1,2],[3]]"},
      {"arr.1.k", Kind::kNumber, true, "2", "2"},
      {"arr.3", Kind::kNumber, true, "5", "5"},
      {"arr.#project", Kind::kNull, false, "", ""},
      // escapes make ".", "*" and "?" part of the key
      {R"(a\.b)", Kind::kString, true, R"("dotted")", "dotted"},
      {R"(a\*b)", Kind::kString, true, R"("star")", "star"},
      {R"(a\?b)", Kind::kString, true, R"("question")", "question"},
      {R"(\#)", Kind::kString, true, R"("hash key")", "hash key"},
      // wildcards: first matching key in document order
      {"a?b", Kind::kString, true, R"("dotted")", "dotted"},
      {"wild*", Kind::kNumber, true, "1", "1"},
      {"*user.name", Kind::kString, true, R"("ann")", "ann"},
      {"ob?.b.0", Kind::kNumber, true, "1", "1"},
      {"n?me", Kind::kString, true, R"("Tom \"T\" \u4e2d\u6587 \ud83d\ude00")", "Tom \"T\" 中文 😀"},
      {"zz*", Kind::kNull, false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    QueryResult q = Get(kVars, r.path);
    EXPECT_EQ(q.Type(), r.kind);
    EXPECT_EQ(q.Exists(), r.exists);
    EXPECT_EQ(q.Raw(), r.raw);
    EXPECT_EQ(q.String(), r.text);
  }
}

TEST(JsonPath, NumbersBooleansAndTypedValues) {
  EXPECT_DOUBLE_EQ(Get(kVars, "price").Num(), 1.5);
  EXPECT_EQ(Get(kVars, "price").Int(), 1);
  EXPECT_EQ(Get(kVars, "neg").Int(), -12);
  // integers beyond double precision stay exact
  EXPECT_EQ(Get(kVars, "exact").Int(), 9007199254740993LL);
  // This is 2^53 + 1, the first whole number a double cannot hold. A detour through double would
  // give 9007199254740992 and fail here.
  EXPECT_EQ(Get(kVars, "exact").Value(), Document(9007199254740993LL));
  EXPECT_TRUE(Get(kVars, "exact").Value().is_number_integer());
  // Above INT64_MAX but within 64 unsigned bits, hence the ULL literal.
  EXPECT_EQ(Get(kVars, "huge").Value(), Document(12345678901234567890ULL));
  EXPECT_TRUE(Get(kVars, "price").Value().is_number_float());
  EXPECT_TRUE(Get(kVars, "big").Value().is_number_float());
  EXPECT_EQ(Get(kVars, "big").Value(), Document(1000.0));
  EXPECT_EQ(Get(kVars, "t").Value(), Document(true));
  EXPECT_EQ(Get(kVars, "nul").Value(), Document(nullptr));
  EXPECT_EQ(Get(kVars, "missing").Value(), Document(nullptr));
  EXPECT_EQ(Get(kVars, "name").Value(), Document("Tom \"T\" 中文 😀"));
  EXPECT_EQ(Get(kVars, "obj").Value(), Document::parse(R"({"a":1,"b":[1,2,{"c":"d"}]})"));
  EXPECT_EQ(Get(kVars, "arr.#.k").Value(), Document::parse("[1,2]"));
  EXPECT_TRUE(Get(kVars, "t").Bool());
  EXPECT_FALSE(Get(kVars, "f").Bool());
  // Conversions cross kinds: a nonzero number is true, true counts as 1, and strings are read for
  // a number or boolean. A string without a number, such as abc, gives 0 instead of an error.
  EXPECT_TRUE(Get(kVars, "neg").Bool());
  EXPECT_EQ(Get(kVars, "t").Num(), 1);
  EXPECT_EQ(Get(R"({"s":"42.5"})", "s").Num(), 42.5);
  EXPECT_EQ(Get(R"({"s":"42"})", "s").Int(), 42);
  EXPECT_EQ(Get(R"({"s":"true"})", "s").Bool(), true);
  EXPECT_EQ(Get(R"({"s":"abc"})", "s").Num(), 0);
  // out of range numbers
  EXPECT_EQ(Get(R"({"n":1e400})", "n").String(), "+Inf");
  // 1e400 is past the double range (about 1.8e308), so it reads as infinity, which Int() clamps to
  // the largest value. At the other end, 1e-400 underflows to 0.
  EXPECT_EQ(Get(R"({"n":1e400})", "n").Int(), INT64_MAX);
  EXPECT_EQ(Get(R"({"n":1e-400})", "n").Num(), 0);
  EXPECT_EQ(Get(R"({"n":1e21})", "n").String(), "1000000000000000000000");
}

TEST(JsonPath, KindPredicatesArrayAndForEach) {
  EXPECT_TRUE(Get(kVars, "obj").IsObject());
  EXPECT_FALSE(Get(kVars, "obj").IsArray());
  EXPECT_TRUE(Get(kVars, "arr").IsArray());
  auto elems = Get(kVars, "obj.b").Array();
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0].Int(), 1);
  EXPECT_EQ(elems[2].Get("c").String(), "d");
  // A scalar acts as a list of one element and a missing value as an empty list, so callers can
  // loop without checking the kind.
  EXPECT_EQ(Get(kVars, "neg").Array().size(), 1u);
  EXPECT_TRUE(Get(kVars, "missing").Array().empty());

  std::vector<std::string> seen;
  Get(kVars, "obj").ForEach([&](const QueryResult& k, const QueryResult& v) {
    seen.push_back(k.String() + "=" + v.Raw());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=[1, 2, {\"c\": \"d\"}]"}));
  int n = 0;
  // Returning false stops the walk: n becomes 1 (go on), then 2 (stop), so two of the four
  // elements are visited. Array elements have no key, so k does not exist.
  Get(kVars, "arr").ForEach([&](const QueryResult& k, const QueryResult&) {
    EXPECT_FALSE(k.Exists());
    return ++n < 2;
  });
  EXPECT_EQ(n, 2);
}

TEST(JsonPath, TopLevelScalarsAndEscapedKeysInText) {
  // keys written with escapes in the JSON text match their unescaped form
  EXPECT_EQ(Get(R"({"a\u0062":1,"q\"k":2})", "ab").Int(), 1);
  EXPECT_EQ(Get(R"({"a\u0062":1,"q\"k":2})", "q\"k").Int(), 2);
  EXPECT_EQ(Get("[10,20,30]", "1").Int(), 20);
  EXPECT_EQ(Get("[10,20,30]", "#").Int(), 3);
  EXPECT_FALSE(Get("42", "a").Exists());
  // An empty path selects nothing, not the whole document.
  EXPECT_FALSE(Get(kVars, "").Exists());
  // the first of duplicate keys wins
  EXPECT_EQ(Get(R"({"a":1,"a":2})", "a").Int(), 1);
  // "?" takes one whole UTF-8 character
  EXPECT_EQ(Get(R"({"中x":1})", "?x").Int(), 1);
  // Here * spans two characters of three UTF-8 bytes each.
  EXPECT_EQ(Get(R"({"x中文y":1})", "x*y").Int(), 1);
}

// Most results are read and ignored, as the point is that Get, String() and Value() return at all.
// Only a.b has a fixed outcome, since none of the texts holds a member b directly under an object
// a.
TEST(JsonPath, MalformedTextNeverCrashes) {
  const char* bad[] = {"",     "{",           "{\"a\"",     "{\"a\":", "{\"a\":1", "{\"a\":\"x",
                       "[1,2", "{\"a\" 1}",   "{a:1}",      "[1 2]",   "\"abc",    "{\"a\":[{\"b\":}]}",
                       "]]]]", "{\"a\":tru}", "{\"a\":\"\\"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    for (const char* path : {"a", "a.b", "a.#", "a.#.b", "1", "#", "*"}) {
      QueryResult q = Get(text, path);
      (void)q.String();
      (void)q.Value();
    }
    EXPECT_FALSE(Get(text, "a.b").Exists());
  }
  // an object cut short after the wanted member still yields that member
  EXPECT_EQ(Get("{\"a\":1,\"b\":", "a").Int(), 1);
  // very deep nesting is skipped without recursion
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"y\":3}";
  // Reaching y means passing 100000 nested arrays in x; one stack frame per level could exhaust
  // the stack.
  EXPECT_EQ(Get(deep, "y").Int(), 3);
  // The brackets never close, so the skip has to stop at the end of the text and y counts as
  // missing.
  std::string open_only = "{\"x\":" + std::string(100000, '[');
  EXPECT_FALSE(Get(open_only, "y").Exists());
}

}  // namespace
}  // namespace service::json
