#pragma once
// The mapping between BSON and service::Document, used by every helper.
//
// Document to BSON: text -> string; boolean; null; integer -> int32 when it fits, else int64
// (an unsigned value above the int64 range is an error); other numbers -> double; object ->
// embedded document; array -> array; binary -> binary with its subtype (0 when it has none).
//
// BSON to Document: string, boolean, null (and undefined) as such; int32 and int64 -> integer
// (exact); double -> number; document -> object; array -> array; ObjectId -> its 24 lower-case
// hexadecimal digits; date -> RFC 3339 text in UTC with milliseconds ("2024-01-02T03:04:05.678Z");
// decimal128 -> its decimal text ("1.10"); binary -> base64 text (UUID subtypes 3 and 4 of 16 bytes
// -> "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"); regular expression -> "/pattern/options";
// timestamp -> "Timestamp(seconds, increment)"; JavaScript code -> its text; symbol -> its text;
// DBPointer -> "DBPointer(collection, hex)"; MinKey / MaxKey -> "MinKey" / "MaxKey".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <bson/bson.h>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// An owned bson_t.
class Bson {
 public:
  Bson() : b_(bson_new()) {}
  explicit Bson(bson_t* adopt) : b_(adopt) {}
  Bson(Bson&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Bson& operator=(Bson&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  Bson(const Bson& o) : b_(o.b_ ? bson_copy(o.b_) : nullptr) {}
  Bson& operator=(const Bson& o) {
    Bson c(o);
    std::swap(b_, c.b_);
    return *this;
  }
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// An object as a BSON document ("mongo: document expected" for other kinds).
errors::Result<Bson> ToBson(const Document& doc);
// Appends one value under the key.
errors::Status AppendValue(bson_t* b, std::string_view key, const Document& v);
// A BSON document as an object.
Document FromBson(const bson_t* b);
// The value an iterator points at.
Document FromBsonValue(const bson_iter_t* it);
// Milliseconds since the epoch as RFC 3339 in UTC with milliseconds; a year outside 0000-9999 is
// written with its sign and six digits or more ("+275760-09-13T00:00:00.000Z").
std::string FormatDate(int64_t ms);

}  // namespace service::mongodb
