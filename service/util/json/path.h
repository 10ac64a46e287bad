#pragma once
// Path queries over JSON text. A scanner walks the text; no document is built.
//
// Path syntax: keys separated by "."; a key of digits selects an array element; a backslash makes
// the next character part of the key (for ".", "*", "?" and "\"); unescaped "*" matches any run of
// characters and "?" one character of an object key (the first matching key wins); on an array,
// "#" alone gives its length and "#.rest" gives the list of "rest" over all its elements (elements
// where "rest" finds nothing are left out). On an object "#", "#project" or "@#$x" are plain keys.
// Element queries "#(...)", "@" modifiers and multipaths are not supported: such components are
// read as plain keys.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace service::json {

enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kJSON };

class QueryResult {
 public:
  QueryResult() = default;
  // A result for one complete JSON value given as text (the kind is taken from its first character).
  static QueryResult FromRaw(std::string raw);

  Kind Type() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::kJSON && !raw_.empty() && raw_[0] == '{'; }
  bool IsArray() const { return kind_ == Kind::kJSON && !raw_.empty() && raw_[0] == '['; }
  // A JSON null at the path exists; a missing path does not.
  bool Exists() const { return kind_ != Kind::kNull || !raw_.empty(); }
  // The value's JSON text exactly as written (empty when missing).
  const std::string& Raw() const { return raw_; }

  // Text form: a string's text unescaped; an integer literal as written; any other number in the
  // shortest plain decimal of its double ("1.50" -> "1.5", "1e3" -> "1000"); "true"/"false";
  // "" for null or missing; the raw text of an object or array.
  std::string String() const;
  // Numeric value: a number's double; 1 for true; a string holding a number; else 0.
  double Num() const;
  // Exact for an integer literal in range; otherwise Num() truncated and clamped to int64.
  int64_t Int() const;
  // true for true, a non-zero number, or a string "1", "t", "T", "true", "TRUE", "True".
  bool Bool() const;
  // Typed value: text, number (integer literals within 64-bit range stay exact integers, others are
  // doubles), boolean, null, object or array. Null when missing or when the raw text does not decode.
  Document Value() const;

  // Elements of an array; a single existing non-array value gives itself; missing gives none.
  std::vector<QueryResult> Array() const;
  // Calls fn(key, value) for each member of an object (key is a string result) or each element of an
  // array (key is missing); stops when fn returns false.
  void ForEach(const std::function<bool(const QueryResult& key, const QueryResult& value)>& fn) const;
  // A path query inside this value.
  QueryResult Get(std::string_view path) const;

 private:
  Kind kind_ = Kind::kNull;
  std::string raw_;
};

// Looks a path up in a JSON text. A missing path (or text that cannot be read at the path) gives a
// result that does not exist.
QueryResult Get(std::string_view json_text, std::string_view path);

}  // namespace service::json
