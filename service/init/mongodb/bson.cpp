/*
 * Converts between Document, a JSON tree, and libbson data. ToBson and AppendValue go through
 * AppendAt, which recurses by way of AppendObject and AppendArray and carries the depth along.
 * FromBson reads each field with FromBsonValue, which turns types that JSON lacks, such as object
 * ids, dates and decimals, into text. A round trip therefore gives strings for those and does not
 * restore their BSON type.
 */
#include "service/init/mongodb/bson.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "service/util/timex/civil.h"

namespace service::mongodb {

namespace {

// Nesting is bounded as in the JSON codec, so a hostile document gives an error instead of running
// the stack out.
errors::Status AppendAt(bson_t* b, std::string_view key, const Document& v, size_t depth);

// BSON stores an array as a document with the keys "0", "1", "2" and so on. The 16 bytes of buf
// are enough for the 10 digits of the largest index.
errors::Status AppendArray(bson_t* b, const Document& arr, size_t depth) {
  char buf[16];
  uint32_t i = 0;
  for (const auto& v : arr) {
    const char* key = nullptr;
    bson_uint32_to_string(i++, &key, buf, sizeof buf);
    if (auto st = AppendAt(b, key, v, depth); !st) return st;
  }
  return errors::Ok();
}

errors::Status AppendObject(bson_t* b, const Document& doc, size_t depth) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto st = AppendAt(b, it.key(), it.value(), depth); !st) return st;
  }
  return errors::Ok();
}

// Padded base64. One byte left over gives two characters and "==", so "M" becomes "TQ=="; two give
// three characters and "=", so "Ma" becomes "TWE=".
void Base64(std::string& out, const uint8_t* p, size_t n) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for an n of 0 or 1.
  for (; i + 2 < n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == n) {
    uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == n) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// Appends one value under `key`; depth is the number of containers already around it. The key's
// length is passed along, as a string_view need not end in NUL.
errors::Status AppendAt(bson_t* b, std::string_view key, const Document& v, size_t depth) {
  // Only objects and arrays are refused at the limit; a plain value inside the deepest allowed
  // container still passes.
  if (v.is_structured() && depth >= json::kMaxNestingDepth) return errors::Fail("mongo: exceeded max depth");
  // BSON keys end at the first NUL, so such a key would be cut short and could collide with
  // another.
  if (key.find('\0') != std::string_view::npos) {
    return errors::Fail("mongo: key holds a NUL character");
  }
  const char* k = key.data();
  const int len = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded: ok = bson_append_null(b, k, len); break;
    case Document::value_t::boolean: ok = bson_append_bool(b, k, len, v.get<bool>()); break;
    case Document::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The explicit length keeps text after an embedded NUL.
      ok = bson_append_utf8(b, k, len, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Document::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // Takes the smaller type when the value fits: 2147483647 is stored as int32, 2147483648 as
      // int64. FromBsonValue widens both to int64_t again.
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        ok = bson_append_int32(b, k, len, static_cast<int32_t>(i));
      } else {
        ok = bson_append_int64(b, k, len, i);
      }
      break;
    }
    case Document::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // BSON has no plain unsigned 64-bit integer; from 2^63 on the cast would turn the value
      // negative, so it is refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errors::Fail(fmt::format("mongo: integer {} is out of the int64 range", u));
      }
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ok = bson_append_int32(b, k, len, static_cast<int32_t>(u));
      } else {
        ok = bson_append_int64(b, k, len, static_cast<int64_t>(u));
      }
      break;
    }
    case Document::value_t::number_float: ok = bson_append_double(b, k, len, v.get<double>()); break;
    case Document::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(b, k, len, &child)) return errors::Fail("mongo: document too large");
      auto st = AppendObject(&child, v, depth + 1);
      // The child is closed before its status is looked at, because libbson needs begin and end in
      // pairs before the parent can be used again.
      bson_append_document_end(b, &child);
      if (!st) return st;
      break;
    }
    case Document::value_t::array: {
      bson_t child;
      if (!bson_append_array_begin(b, k, len, &child)) return errors::Fail("mongo: document too large");
      auto st = AppendArray(&child, v, depth + 1);
      bson_append_array_end(b, &child);
      if (!st) return st;
      break;
    }
    case Document::value_t::binary: {
      const auto& bin = v.get_binary();
      // A subtype set on the value is kept; without one the generic subtype is written.
      auto subtype = bin.has_subtype() ? static_cast<bson_subtype_t>(bin.subtype()) : BSON_SUBTYPE_BINARY;
      ok = bson_append_binary(b, k, len, subtype, bin.data(), static_cast<uint32_t>(bin.size()));
      break;
    }
  }
  if (!ok) return errors::Fail("mongo: document too large");
  return errors::Ok();
}

}  // namespace

errors::Status AppendValue(bson_t* b, std::string_view key, const Document& v) { return AppendAt(b, key, v, 0); }

errors::Result<Bson> ToBson(const Document& doc) {
  if (!doc.is_object()) return errors::Fail("mongo: document expected");
  Bson b;
  // The document itself is the first level, hence 1. AppendValue starts at 0 because its value may
  // be a plain one, and a container there moves its children to 1, so both allow the same nesting.
  if (auto st = AppendObject(b.get(), doc, 1); !st) return errors::Fail(st.error());
  return b;
}

// Formats milliseconds since 1970 as UTC text. For -1 the remainder is -1 and becomes 86399999,
// the floored day is -1, and the result is 1969-12-31T23:59:59.999Z.
std::string FormatDate(int64_t ms) {
  // BSON dates span the whole int64 range of milliseconds, far past what std::chrono's calendar holds.
  constexpr int64_t kMsPerDay = 86'400'000;
  int64_t in_day = ms % kMsPerDay;  // not FloorMod: its product overflows at the range's ends
  if (in_day < 0) in_day += kMsPerDay;
  int64_t year = 0, month = 0, day = 0;
  timex::CivilFromDays(timex::FloorDiv(ms, kMsPerDay), year, month, day);
  // Years outside 0000-9999 take a sign and at least six digits, as JavaScript's toISOString writes them.
  std::string year_text = year >= 0 && year <= 9999 ? fmt::format("{:04}", year)
                          : year < 0                ? fmt::format("-{:06}", -year)
                                                    : fmt::format("+{:06}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text, month, day, in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// Works on a copy of the iterator, so the caller's position does not move and its loop can go on
// with the next field.
Document FromBsonValue(const bson_iter_t* cit) {
  bson_iter_t it = *cit;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(&it, &n);
      return std::string(s, n);
    }
    case BSON_TYPE_BOOL: return bson_iter_bool(&it);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_EOD: return nullptr;
    case BSON_TYPE_INT32: return static_cast<int64_t>(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
    case BSON_TYPE_DOCUMENT: {
      Document obj = Document::object();
      bson_iter_t child;
      // Assignment by key means that of repeated keys the last one wins. If the iterator cannot
      // enter the document, the result is an empty object.
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) obj[bson_iter_key(&child)] = FromBsonValue(&child);
      }
      return obj;
    }
    case BSON_TYPE_ARRAY: {
      Document arr = Document::array();
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) arr.push_back(FromBsonValue(&child));
      }
      return arr;
    }
    case BSON_TYPE_OID: {
      // 24 hex digits and the closing NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      return std::string(hex);
    }
    case BSON_TYPE_DATE_TIME: return FormatDate(bson_iter_date_time(&it));
    // Kept as text, since a double cannot hold all the digits of a decimal128.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return std::string(text);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &n, &data);
      // Only a 16 byte value is written in the 8-4-4-4-12 form; a UUID subtype of another length
      // falls through to base64 like other binary data.
      if ((subtype == BSON_SUBTYPE_UUID || subtype == BSON_SUBTYPE_UUID_DEPRECATED) && n == 16) {
        std::string h = Hex(data, n);
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
               h.substr(20);
      }
      std::string out;
      Base64(out, data, n);
      return out;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      return fmt::format("/{}/{}", pattern ? pattern : "", options ? options : "");
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      return fmt::format("Timestamp({}, {})", t, i);
    }
    case BSON_TYPE_CODE: {
      uint32_t n = 0;
      const char* s = bson_iter_code(&it, &n);
      return std::string(s, n);
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t n = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* s = bson_iter_codewscope(&it, &n, &scope_len, &scope);
      // Only the code is returned; the scope document is left out.
      return std::string(s, n);
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      const char* s = bson_iter_symbol(&it, &n);
      return std::string(s, n);
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t n = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &n, &coll, &oid);
      char hex[25];
      bson_oid_to_string(oid, hex);
      return fmt::format("DBPointer({}, {})", std::string_view(coll, n), hex);
    }
    case BSON_TYPE_MINKEY: return "MinKey";
    case BSON_TYPE_MAXKEY: return "MaxKey";
  }
  // Reached for a type byte that none of the cases names; it reads as null.
  return nullptr;
}

// A null pointer, or data the iterator cannot start on, gives an empty object and no error.
Document FromBson(const bson_t* b) {
  Document obj = Document::object();
  bson_iter_t it;
  if (b && bson_iter_init(&it, b)) {
    while (bson_iter_next(&it)) obj[bson_iter_key(&it)] = FromBsonValue(&it);
  }
  return obj;
}

}  // namespace service::mongodb
