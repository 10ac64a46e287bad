/*
 * Exercises JSON encoding and decoding against exact texts, for whole strings and for streams.
 * Output has one fixed spelling, with sorted keys and escaped markup characters, so a text that is
 * decoded and encoded again can be compared byte for byte. Failures come back as error values
 * whose messages are pinned word for word, and nesting is limited in both directions. The last
 * test ties these rules together by checking the predicate RoundTrips against a real encode and
 * decode.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace service::json {
namespace {

TEST(Codec, EscapingAndSortedKeys) {
  Document d = {{"z", 1}, {"a", "<b>&</b>"}, {"m", {{"y", true}, {"b", nullptr}}}, {"中", "\u2028\u2029"}};
  d["ctl"] = std::string("\x01\t\n\r\"\\/", 8);
  auto out = Marshal(d);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e","ctl":"\u0001\t\n\r\"\\/\u0000","m":{"b":null,"y":true},"z":1,"中":"\u2028\u2029"})");
  // invalid UTF-8 in a document's text is written as U+FFFD
  EXPECT_EQ(*Marshal(Document("a\xff"
                              "b")),
            R"("a\ufffdb")");
  // The prefix ">" starts each line but the first, followed by two spaces per level; an empty
  // object stays on one line as {}.
  EXPECT_EQ(*MarshalIndent(Document{{"b", {1, 2}}, {"a", Document::object()}}, ">", "  "),
            "{\n>  \"a\": {},\n>  \"b\": [\n>    1,\n>    2\n>  ]\n>}");
}

// Plain digits are used up to 1e20 and down to 1e-6, an exponent from 1e21 and at 1e-7. Whole
// doubles lose their fraction, so 100.0 is written "100". Since 0.0 == -0.0 holds, the sign of
// zero needs the separate signbit check.
TEST(Codec, NumbersAndDoubles) {
  struct Row {
    double v;
    const char* want;
  } rows[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(*Marshal(Document(r.v)), r.want) << r.want;
    // the written form reads back to the same double
    auto back = Unmarshal(r.want);
    ASSERT_TRUE(back) << r.want;
    EXPECT_EQ(back->get<double>(), r.v) << r.want;
    // ... with its sign, so that writing it again gives the same text ("-0" once read back as 0)
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(r.v)) << r.want;
    EXPECT_EQ(*Marshal(*back), r.want);
  }
  EXPECT_EQ(*Marshal(Document(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(*Marshal(Document(UINT64_MAX)), "18446744073709551615");
  EXPECT_FALSE(Marshal(Document(std::nan(""))).has_value());
  EXPECT_EQ(Marshal(Document(std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: +Inf");
  // whole numbers stay exact integers when read
  auto big = Unmarshal("9007199254740993");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_integer());
  EXPECT_EQ(*Marshal(*big), "9007199254740993");
}

TEST(Codec, RoundTrips) {
  const char* texts[] = {
      R"({"a":[1,2.5,"x",null,true,false,{"b":{}}],"c":"\u003c中文\u003e","d":-0.001,"e":[]})",
      R"([[[[]]],{},"",0,-1,1e+100])",
      R"("\u2028")",
      R"({"k":"\ud83d\ude00 \" \\ \n"})",
  };
  for (const char* t : texts) {
    auto d = Unmarshal(t);
    ASSERT_TRUE(d) << t << ": " << d.error().Message();
    auto out = Marshal(*d);
    ASSERT_TRUE(out);
    auto again = Unmarshal(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *d) << t;
    // The second output is compared with the first, not with the source text, whose key order,
    // spacing or escapes may differ from what Marshal writes.
    EXPECT_EQ(*Marshal(*again), *out);
  }
  // keys written in any order come out sorted
  EXPECT_EQ(*Marshal(*Unmarshal(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"a":{"c":3,"d":2},"b":1})");
}

// Input that stops too early gets one common message, while a wrong character is named together
// with the place where it was met. In "01" the number ends after the zero, so '1' counts as text
// after the value. Raw invalid UTF-8, including overlong, surrogate and cut-off sequences, is
// refused here, although Marshal replaces it on output.
TEST(Codec, BadInputGivesErrors) {
  struct Row {
    // A std::string, not a C string, because the last row contains a zero byte and needs its
    // length of 5.
    std::string text;
    std::string want;
  } rows[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string literal"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string literal"},
      {"\"abc\xe4\xb8\"", "invalid UTF-8 in string literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {std::string("[1,\0]", 5), "invalid character '\\x00' looking for beginning of value"},
  };
  for (const auto& r : rows) {
    auto d = Unmarshal(r.text);
    ASSERT_FALSE(d.has_value()) << r.text;
    EXPECT_EQ(d.error().Message(), r.want) << r.text;
  }
  // numbers beyond double range fail; tiny ones read as zero
  EXPECT_EQ(Unmarshal("1e999").error().Message(), "json: number 1e999 out of range");
  EXPECT_EQ(*Unmarshal("1e-999"), Document(0.0));
  // lone surrogate escapes read as U+FFFD
  EXPECT_EQ(*Unmarshal(R"("\ud800x")"), Document("\xef\xbf\xbdx"));
  EXPECT_EQ(*Unmarshal(R"("\udc00\ud83d\ude00")"), Document("\xef\xbf\xbd\xf0\x9f\x98\x80"));
  EXPECT_EQ(*Unmarshal(R"("\ud800\u0041")"), Document("\xef\xbf\xbd"
                                                      "A"));
  // duplicate keys: the last wins
  EXPECT_EQ(*Unmarshal(R"({"a":1,"a":2})"), Document({{"a", 2}}));
}

// Exactly kMaxNestingDepth levels are accepted and one more is refused, for objects as well as
// lists. The texts are otherwise well formed, so depth is the only reason to fail.
TEST(Codec, NestingDepthIsBounded) {
  std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(Unmarshal(ok).has_value());
  for (size_t levels : {kMaxNestingDepth + 1, size_t{10000}, size_t{1000000}}) {
    std::string deep = std::string(levels, '[') + std::string(levels, ']');
    auto d = Unmarshal(deep);
    ASSERT_FALSE(d.has_value()) << levels;
    EXPECT_EQ(d.error().Message(), "exceeded max depth");
    std::string objs;
    for (size_t i = 0; i < levels; ++i) objs += "{\"a\":";
    EXPECT_FALSE(Unmarshal(objs + "1" + std::string(levels, '}')).has_value());
  }
  // documents built in code are bounded on output as well
  Document d = 1;
  for (int i = 0; i < 10000; ++i) d = Document::array({std::move(d)});
  EXPECT_EQ(Marshal(d).error().Message(), "json: exceeded max depth");
}

// Values follow one another with spaces or line breaks between them, and a bracket or escaped
// quote inside a string must not end a value early. Once the input is used up, Decode reports
// "EOF"; input that stops inside a value gives "unexpected EOF" instead.
TEST(Codec, StreamForms) {
  std::istringstream in(R"( {"b":1,"a":[1,"]"]} [2]
  "s\"}" 3 true null {"x": tru} )");
  Decoder dec(in);
  std::vector<std::string> got;
  while (dec.More()) {
    auto v = dec.Decode();
    got.push_back(v ? *Marshal(*v) : "ERR " + v.error().Message());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":[1,"]"],"b":1})", "[2]", R"("s\"}")", "3", "true", "null",
                                           "ERR invalid character '}' in literal true (expecting 'e')"}));
  EXPECT_EQ(dec.Decode().error().Message(), "EOF");

  std::istringstream cut(R"({"a":[1,2)");
  Decoder dec2(cut);
  EXPECT_EQ(dec2.Decode().error().Message(), "unexpected EOF");
  std::istringstream bad("x");
  EXPECT_EQ(Decoder(bad).Decode().error().Message(), "invalid character 'x' looking for beginning of value");
  // The brackets are never closed, yet the depth error is reported rather than "unexpected EOF",
  // so the limit applies before a value is complete.
  std::istringstream deep(std::string(5000, '['));
  EXPECT_EQ(Decoder(deep).Decode().error().Message(), "exceeded max depth");

  std::ostringstream out;
  Encoder enc(out);
  ASSERT_TRUE(enc.Encode(Document{{"b", "<"}, {"a", 1}}));
  enc.SetIndent("", "\t");
  ASSERT_TRUE(enc.Encode(Document::array({1})));
  // The failed call must write nothing: the text checked next holds just the two good values, each
  // ending in a line break, with the indent applied from the second on.
  EXPECT_FALSE(enc.Encode(Document(std::nan(""))).has_value());
  EXPECT_EQ(out.str(), "{\"a\":1,\"b\":\"\\u003c\"}\n[\n\t1\n]\n");
}

// Same value and same types at every depth (operator== takes 3 and 3.0 for equal).
bool Identical(const Document& a, const Document& b) {
  // Equal sizes are settled first, so the loops below can test the end of `a` alone and still stay
  // inside `b`.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Walking both objects in step works because keys are kept in sorted order.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Identical(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Identical(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(Codec, RoundTripsTellsWhenEncodeThenDecodeChangesNothing) {
  Document deep = 1;
  for (int i = 0; i < 1200; ++i) deep = Document::array({deep});
  // `same` is false wherever a type or value shifts on the way. 3.0 and 0.0 are written "3" and
  // "0" and read back as integers, and unsigned 7 comes back signed, while 18446744073709551615
  // fits only an unsigned integer and stays one. Negative zero is read back as a double and
  // survives. Invalid UTF-8 encodes, but returns as U+FFFD.
  const struct {
    const char* what;
    Document doc;
    bool same;
  } cases[] = {
      {"decoded settings", *Unmarshal(R"({"a":[1,-2,2.5,"x<&>",null,true],"b":{"c":"名"},"n":18446744073709551615})"),
       true},
      {"whole double", Document{{"a", 3.0}}, false},
      {"negative zero", Document(-0.0), true},
      {"positive zero", Document(0.0), false},
      {"small unsigned", Document(uint64_t{7}), false},
      {"not a number", Document::array({std::nan("")}), false},
      {"infinity", Document(INFINITY), false},
      {"invalid UTF-8 value", Document("a\xff"), false},
      {"invalid UTF-8 key", Document{{"k\xc3", 1}}, false},
      {"too deep", deep, false},
      {"binary", Document::binary({1, 2}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundTrips(c.doc), c.same) << c.what;
    auto text = Marshal(c.doc);
    // Works out the answer the long way, to hold RoundTrips to it. The order of the conditions
    // matters: a failed Marshal, as for NaN, gives false before its missing text is used.
    const bool unchanged = text && Unmarshal(*text) && Identical(*Unmarshal(*text), c.doc);
    EXPECT_EQ(unchanged, c.same) << c.what;
  }
}

}  // namespace
}  // namespace service::json
