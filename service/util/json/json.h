#pragma once
// The shared JSON codec. Documents are nlohmann::json values (objects keep keys sorted).
// Output rules: keys in sorted order; "<", ">", "&", U+2028 and U+2029 written as \u escapes;
// integers in decimal; doubles in the shortest form that reads back the same, plain notation for
// 1e-6 <= |x| < 1e21 and exponent notation otherwise. Invalid input yields an error value.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/errors.h"

namespace service {
// The generic document: settings, variables and records travel in this form.
using Document = nlohmann::json;
}  // namespace service

namespace service::json {

using errors::Result;
using errors::Status;

// Deepest nesting of objects and arrays that decoding and encoding accept.
inline constexpr size_t kMaxNestingDepth = 1000;

// Errors read like "unexpected end of JSON input", "invalid character 'x' looking for beginning of
// value", "exceeded max depth"; strings must be valid UTF-8.
Result<std::string> Marshal(const Document& doc);
Result<std::string> MarshalIndent(const Document& doc, std::string_view prefix, std::string_view indent);
Result<Document> Unmarshal(std::string_view text);

// Appends the encoding of one value to `out` (no indentation); `depth` is the nesting the value sits
// at, counted against kMaxNestingDepth as when it is encoded inside its parents.
Status AppendEncoded(std::string& out, const Document& doc, int depth = 0);
// Whether Unmarshal(Marshal(doc)) is doc itself, types included (so the pair can be skipped): false
// when encoding would fail or decoding would change something (a whole double comes back as an
// integer, a small unsigned as a signed integer, invalid UTF-8 as U+FFFD).
bool RoundTrips(const Document& doc);
// Appends a JSON string literal for `text` with the codec's escaping.
void AppendQuoted(std::string& out, std::string_view text);
// The shortest text of a double as the codec writes it (no quotes); error for NaN and infinities.
Result<std::string> FormatDouble(double v);

// Writes one value per call followed by a line end.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  Status Encode(const Document& doc);

 private:
  std::ostream& out_;
  std::string prefix_, indent_;
};

// Reads consecutive JSON values from a stream.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  // The next value; an error at end of input ("EOF"), when the input ends inside a value
  // ("unexpected EOF") or on bad input.
  Result<Document> Decode();
  // Whether another value may follow (skips white space).
  bool More();

 private:
  std::istream& in_;
};

}  // namespace service::json
