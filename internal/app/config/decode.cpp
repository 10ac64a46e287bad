/*
 * Fills the configuration record by walking the schema over a parsed tree. Decode points a Decoder
 * at the tree and hands it to Visit, which calls back a Field, Secret or Section method per
 * setting; the type of the target member picks the conversion. A setting that is absent or null is
 * skipped, and one that cannot be converted adds a message to `errs` while the walk goes on, so a
 * single run reports all bad settings. CheckRanges is a separate pass over a filled record and
 * expects decoding to be finished.
 */
#include "internal/app/config/decode.h"
#include "service/util/ascii/ascii.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/app/config/formats.h"
#include "internal/app/config/schema.h"
#include "service/util/formatx/sprintf.h"

namespace tabfill::config::detail {

using service::Document;

namespace {

const char* KindName(const Document& v) {
  switch (v.type()) {
    case Document::value_t::object: return "map";
    case Document::value_t::array: return "slice";
    case Document::value_t::string: return "string";
    case Document::value_t::boolean: return "bool";
    case Document::value_t::number_integer: return "int";
    case Document::value_t::number_unsigned: return "uint";
    case Document::value_t::number_float: return "float64";
    default: return "null";
  }
}

// Go-style integer text: optional sign, 0x/0o/0b prefixes, underscores between digits.
bool ParseIntText(std::string_view s, bool& neg, uint64_t& mag) {
  // The sign and the magnitude are returned apart, so the whole range of both int64_t and uint64_t
  // fits. "-0x1F" gives neg and 31, "017" is octal and gives 15, and a lone "0" stays decimal
  // because a prefix needs a character after it.
  std::string t(s);
  neg = false;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.size() > i + 1 && t[i] == '0') {
    char p = service::ascii::Lower(t[i + 1]);
    if (p == 'x')
      base = 16, i += 2;
    else if (p == 'o')
      base = 8, i += 2;
    else if (p == 'b')
      base = 2, i += 2;
    else if (std::isdigit(static_cast<unsigned char>(p)) || p == '_')
      base = 8, i += 1;
  }
  // An underscore is dropped only when a character of the number stands before it and something
  // other than an underscore follows: "1_000" becomes 1000. Others stay in the digits and make the
  // parse below fail.
  std::string digits;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] == '_' && k > i && k + 1 < t.size() && t[k + 1] != '_') continue;
    digits += t[k];
  }
  if (digits.empty()) return false;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // The whole text must be consumed, so "12ms" is refused, and so is a magnitude above 64 bits,
  // which from_chars reports as out of range.
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// The visitor that Visit drives when reading. Each section gets a Decoder of its own, whose
// messages the outer one takes over.
struct Decoder {
  const Document* obj = nullptr;  // the current object (may be null: nothing set)
  std::string prefix;             // "Log." inside a section
  std::vector<std::string> errs;

  const Document* Find(std::string_view name) const {
    if (!obj || !obj->is_object()) return nullptr;
    // The parser stores keys in lower case, so the schema's name is lowered before the lookup. A
    // null value counts as absent, which keeps the member's present value.
    auto it = obj->find(Lower(name));
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Error(std::string msg) { errs.push_back(std::move(msg)); }

  void Field(std::string_view name, std::string& out) {
    const Document* v = Find(name);
    if (!v) return;
    std::string full = prefix + std::string(name);
    switch (v->type()) {
      case Document::value_t::string: out = v->get<std::string>(); break;
      // Booleans become "1" or "0", not "true" or "false".
      case Document::value_t::boolean: out = v->get<bool>() ? "1" : "0"; break;
      case Document::value_t::number_integer: out = std::to_string(v->get<int64_t>()); break;
      case Document::value_t::number_unsigned: out = std::to_string(v->get<uint64_t>()); break;
      case Document::value_t::number_float: out = fmt::format("{}", v->get<double>()); break;
      default: Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", full, KindName(*v)));
    }
  }
  // Secrets and addresses with a password are told apart for visitors that print; here both are
  // read as plain text.
  void Secret(std::string_view name, std::string& out) { Field(name, out); }
  void UrlWithPassword(std::string_view name, std::string& out) { Field(name, out); }

  // A whole number of the field's range; `kind` names the type in errors.
  template <typename T>
  void Integer(std::string_view name, T& out, const char* kind) {
    const Document* v = Find(name);
    if (!v) return;
    std::string full = prefix + std::string(name);
    using L = std::numeric_limits<T>;
    // All numeric kinds and texts end here as a sign and a magnitude, so one range check serves
    // them all. `shown` is the value as the message quotes it.
    auto set_signed = [&](bool neg, uint64_t mag, const std::string& shown) {
      if (neg) {
        if constexpr (L::is_signed) {
          if (mag <= static_cast<uint64_t>(L::max()) + 1) {
            // The lowest value has a magnitude one above the highest, so it cannot be cast and
            // then negated. For int64_t and 2^63, mag - 1 is 2^63 - 1, which negated and lowered
            // by one gives -2^63 without signed overflow. A magnitude of 0 wraps to -1 in the cast
            // and comes out as 0.
            out = static_cast<T>(0 - static_cast<int64_t>(mag - 1) - 1);
            return;
          }
        }
        Error(fmt::format("cannot parse '{}', {} overflows {}", full, shown, kind));
        return;
      }
      // For a uint16_t member 65535 is stored and 65536 is an error, never a wrapped 0.
      if (mag > static_cast<uint64_t>(L::max())) {
        Error(fmt::format("cannot parse '{}', {} overflows {}", full, shown, kind));
        return;
      }
      out = static_cast<T>(mag);
    };
    switch (v->type()) {
      case Document::value_t::number_integer: {
        int64_t i = v->get<int64_t>();
        // Negating as unsigned gives the right magnitude even for the lowest int64_t, where
        // negating the signed value would overflow.
        set_signed(i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), std::to_string(i));
        break;
      }
      case Document::value_t::number_unsigned: {
        uint64_t u = v->get<uint64_t>();
        set_signed(false, u, std::to_string(u));
        break;
      }
      case Document::value_t::number_float: {
        // The fraction is cut towards zero, so 3.9 becomes 3 and -0.5 becomes 0.
        double d = std::trunc(v->get<double>());
        // The limit is 2^64. Converting a double at or above it, or one that is not finite, to
        // uint64_t is undefined, so the test must come before the cast.
        if (!std::isfinite(d) || std::fabs(d) >= 1.8446744073709552e19) {
          Error(fmt::format("cannot parse '{}', {} overflows {}", full, v->get<double>(), kind));
          break;
        }
        set_signed(d < 0, static_cast<uint64_t>(std::fabs(d)), fmt::format("{}", v->get<double>()));
        break;
      }
      case Document::value_t::boolean: out = v->get<bool>() ? 1 : 0; break;
      case Document::value_t::string: {
        std::string s = v->get<std::string>();
        // An empty text means 0 rather than an error.
        if (s.empty()) {
          out = 0;
          break;
        }
        bool neg = false;
        uint64_t mag = 0;
        if (!ParseIntText(s, neg, mag) || (neg && !L::is_signed && mag != 0)) {
          Error(
              fmt::format("cannot parse '{}' as {}: {} is not a whole number", full, kind, service::formatx::Quote(s)));
          break;
        }
        set_signed(neg, mag, service::formatx::Quote(s));
        break;
      }
      default: Error(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", full, kind, KindName(*v)));
    }
  }
  void Field(std::string_view name, int64_t& out) { Integer(name, out, "int"); }
  void Field(std::string_view name, uint64_t& out) { Integer(name, out, "uint"); }
  void Field(std::string_view name, uint16_t& out) { Integer(name, out, "uint16"); }
  // Keeps "not set" apart from an explicit 0. The number goes through a local first, so a failed
  // conversion leaves the optional as it was; failure shows as a grown error list.
  void Field(std::string_view name, std::optional<int64_t>& out) {
    if (!Find(name)) return;
    int64_t v = 0;
    size_t before = errs.size();
    Integer(name, v, "int64");
    if (errs.size() == before) out = v;
  }

  void Field(std::string_view name, bool& out) {
    const Document* v = Find(name);
    if (!v) return;
    std::string full = prefix + std::string(name);
    switch (v->type()) {
      case Document::value_t::boolean: out = v->get<bool>(); break;
      case Document::value_t::number_integer: out = v->get<int64_t>() != 0; break;
      case Document::value_t::number_unsigned: out = v->get<uint64_t>() != 0; break;
      case Document::value_t::number_float: out = v->get<double>() != 0; break;
      case Document::value_t::string: {
        const std::string& s = v->get_ref<const std::string&>();
        // Only these spellings count, whatever the key's case: "yes", "on" or "tRUE" is an error.
        if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
          out = false;
        } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
          out = true;
        } else {
          Error(fmt::format("cannot parse '{}' as bool: {} is not a boolean", full, service::formatx::Quote(s)));
        }
        break;
      }
      default: Error(fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", full, KindName(*v)));
    }
  }

  void Field(std::string_view name, std::optional<std::vector<std::string>>& out) {
    const Document* v = Find(name);
    if (!v) return;
    std::string full = prefix + std::string(name);
    std::vector<std::string> items;
    if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      size_t start = 0;
      // An empty text sets an empty list, which differs from leaving the optional unset. Items are
      // not trimmed and empty ones are kept: "a,,b" gives "a", "" and "b".
      if (!s.empty()) {
        while (true) {
          size_t comma = s.find(',', start);
          items.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      out = std::move(items);
      return;
    }
    if (v->is_object()) {
      Error(fmt::format("'{}': source data must be an array or slice, got map", full));
      return;
    }
    // A single number or boolean is taken as a list of one.
    Document list = v->is_array() ? *v : Document::array({*v});
    size_t before = errs.size();
    for (size_t i = 0; i < list.size(); ++i) {
      // Each element is wrapped in an object under the key "v", so the text overload of Field
      // converts it by the same rules as a plain setting. A null element becomes an empty text.
      Document holder = Document::object();
      holder["v"] = list[i];
      Decoder sub;
      sub.obj = &holder;
      std::string s;
      if (!list[i].is_null()) sub.Field("v", s);
      for (auto& e : sub.errs) {
        // "'v' expected ..." -> "'Redis.Addrs[0]' expected ..."
        auto p = e.find("'v'");
        if (p != std::string::npos) e.replace(p, 3, "'" + full + "[" + std::to_string(i) + "]'");
        errs.push_back(e);
      }
      items.push_back(std::move(s));
    }
    // The list is replaced whole or not at all: one bad element keeps the old value.
    if (errs.size() == before) out = std::move(items);
  }

  template <typename S>
  void Section(std::string_view name, S& s) {
    const Document* v = Find(name);
    if (!v) return;
    if (!v->is_object()) {
      Error(fmt::format("'{}' expected a map, got '{}'", name, KindName(*v)));
      return;
    }
    Decoder sub;
    sub.obj = v;
    // The prefix is the section's name alone, without this decoder's own prefix, which suffices as
    // long as the schema nests sections one level deep.
    sub.prefix = std::string(name) + ".";
    Visit(sub, s);
    for (auto& e : sub.errs) errs.push_back(std::move(e));
  }
};

// A set value (0 is unset) outside [lo, hi] is put back to 0, its default, with a message.
void PutBackOutside(std::vector<std::string>& out, const char* name, int64_t& value, int64_t lo, int64_t hi) {
  // Since 0 stands for unset, it passes even where the lower bound is above it.
  if (value == 0 || (value >= lo && value <= hi)) return;
  out.push_back(fmt::format("{}: {} is not a whole number from {} to {} (the default is kept)", name, value, lo, hi));
  value = 0;
}

}  // namespace

std::vector<std::string> CheckRanges(Config& c) {
  std::vector<std::string> out;
  PutBackOutside(out, "Script.TimeLimitMs", c.Script.TimeLimitMs, 1, 3'600'000);
  PutBackOutside(out, "Script.HeapLimitMB", c.Script.HeapLimitMB, 16, 65'536);
  PutBackOutside(out, "Zeebe.RequestTimeout", c.Zeebe.RequestTimeout, 1, 3'600'000);
  constexpr int64_t kYear = 365LL * 24 * 3600;
  if (auto& ttl = c.Journal.TTL; ttl && *ttl < 0) {
    out.push_back(fmt::format("Journal.TTL: {} is negative (the default {} s is kept)", *ttl,
                              service::config::kJournalDefaultTTLSeconds));
    // Clearing the optional hands the choice back to the default, while an explicit 0 is kept.
    ttl.reset();
  } else if (ttl && *ttl > kYear) {
    // A longer time is capped without a message: 40,000,000 s becomes 31,536,000 s.
    ttl = kYear;
  }
  return out;
}

std::vector<std::string> Decode(const Document& tree, Config& out) {
  Decoder d;
  d.obj = &tree;
  Visit(d, out);
  // A member is not moved implicitly on return, so without std::move the messages would be copied.
  return std::move(d.errs);
}

}  // namespace tabfill::config::detail
