// URL text form, escaping, bodies, result targets and the token record.
#include <cctype>
#include <cstdlib>
#include <limits>

#include "service/api/api.h"
#include "service/util/ascii/ascii.h"

namespace service::api {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF,
// which a plain char above 127 can produce.
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Splits the byte into two hex digits: "/" is 0x2F, so 2 and 15 give "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

// Orders names without regard to case, and a name that is a prefix of another comes first. Names
// differing only in case are equivalent, since neither is less than the other; Field relies on
// this.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = ascii::Lower(a[i]), y = ascii::Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

namespace {

// Escapes text for a URL path: reserved characters that a path may carry stay; "?" (and "/" unless
// keep_slash) are escaped.
std::string EscapePath(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // "%" is not in the list, so text that is already escaped gets escaped again: "a%20b" becomes
    // "a%2520b". Callers must pass plain text.
    if (Unreserved(c) || (keep_slash && c == '/') || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
        c == ';' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view path) { return EscapePath(path, true); }

std::string SegmentEscape(std::string_view segment) { return EscapePath(segment, false); }

// Uses the form style, where a space becomes "+", so a real plus must be escaped: "a b+c" gives
// "a+b%2Bc". In paths a space becomes "%20" and a plus stays.
std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + value.size() / 2);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {  // std::map: sorted by name
    // The "=" is written even for an empty name and value, so out is non-empty after the first
    // pair and the separator test holds.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// RawPath is used unchecked, so code that changes Path later must also update or clear RawPath.
std::string URL::EscapedPath() const { return RawPath.empty() ? PathEscape(Path) : RawPath; }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += "://";
  }
  out += Host;
  std::string path = EscapedPath();
  // The operations' paths have no leading slash; without this one, host "h:80" and "core/user"
  // would run together.
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out += path;
  if (!RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

// Raw text takes priority and is returned unchanged, even when empty. With neither raw text nor a
// document the body is empty.
Result<std::string> Body::Encode() const {
  if (is_raw_) return raw_;
  if (doc_ == nullptr) return std::string();
  return json::Marshal(*doc_);
}

// Keeps the pointer, so the document must outlive the last Decode. A null pointer leaves decode_
// unset.
Out::Out(Document* doc) {
  if (doc != nullptr) {
    decode_ = [doc](const Document& d) -> Status {
      *doc = d;
      return errors::Ok();
    };
  }
}

Status Out::Decode(std::string_view body) const {
  // Without a target the body is not parsed at all, so a reply that is not JSON causes no error
  // here.
  if (!decode_) return errors::Ok();
  auto doc = json::Unmarshal(body);
  if (!doc) return errors::Fail(doc.error());
  return decode_(*doc);
}

// An absent header and one with an empty value look the same to the caller.
std::string Response::Get(std::string_view name) const {
  auto it = Header.find(std::string(name));
  return it == Header.end() ? std::string() : it->second;
}

namespace {

// Finds a key as a JSON object decoder into a record does: the exact name first, then any case.
const Document* Field(const Document& obj, std::string_view name) {
  // The exact name wins when the object also holds a variant in another case. The returned pointer
  // refers into obj, so obj must stay alive and unchanged while it is used.
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (!HeaderNameLess{}(i.key(), name) && !HeaderNameLess{}(name, i.key())) return &*i;
  }
  return nullptr;
}

// An absent or null field succeeds and leaves out as it was, so the record keeps its default.
Status TextField(const Document& obj, std::string_view name, std::string& out) {
  const Document* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return errors::Ok();
  if (!v->is_string()) {
    return errors::Fail(formatx::Sprintf("json: cannot unmarshal %s into field %s of type string",
                                         std::string(v->type_name()), std::string(name)));
  }
  out = v->get<std::string>();
  return errors::Ok();
}

}  // namespace

Result<AuthToken> ParseAuthToken(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return errors::Fail(doc.error());
  AuthToken t;
  if (doc->is_null()) return t;
  if (!doc->is_object()) {
    return errors::Fail(formatx::Sprintf("json: cannot unmarshal %s into a token", std::string(doc->type_name())));
  }
  if (auto st = TextField(*doc, "tokenType", t.TokenType); !st) return errors::Fail(st.error());
  if (auto st = TextField(*doc, "accessToken", t.AccessToken); !st) return errors::Fail(st.error());
  // Both go into the Authorization header as they are.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"tokenType", &t.TokenType}, {"accessToken", &t.AccessToken}}) {
    if (size_t at = ascii::FirstNonVisible(*value); at != std::string::npos) {
      return errors::Fail(formatx::Sprintf("%s holds byte 0x%x at %d, which an HTTP header cannot carry", name,
                                           static_cast<int64_t>(static_cast<unsigned char>((*value)[at])),
                                           static_cast<int64_t>(at)));
    }
  }
  if (const Document* v = Field(*doc, "expiresAt"); v != nullptr && !v->is_null()) {
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errors::Fail("json: cannot unmarshal number into field expiresAt of type int64");
      }
      t.ExpiresAt = v->get<int64_t>();
    } else {
      return errors::Fail(formatx::Sprintf("json: cannot unmarshal %s into field expiresAt of type int64",
                                           std::string(v->is_number() ? "number" : v->type_name())));
    }
  }
  return t;
}

std::string_view ServicePath(Service s) {
  switch (s) {
    case Service::kWorksheet: return "ext";
    case Service::kMain: return "core";
    case Service::kEvent: return "event";
    case Service::kWarning: return "warning";
    case Service::kGateway: return "gateway";
    case Service::kProcess: return "flow";
    case Service::kDriver: return "driver";
    case Service::kProject: return "spm";
    case Service::kDataSource: return "ds";
  }
  return "other";
}

std::string_view ServiceOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return "other";
  url.remove_prefix(slash + 1);
  std::string_view first = url.substr(0, url.find_first_of("/?#"));
  for (Service s : {Service::kWorksheet, Service::kMain, Service::kEvent, Service::kWarning, Service::kGateway,
                    Service::kProcess, Service::kDriver, Service::kProject, Service::kDataSource}) {
    if (first == ServicePath(s)) return ServicePath(s);
  }
  return "other";
}

// Returns a reference to a member, valid only as long as this object lives.
const std::string& ServiceHosts::For(Service s) const {
  switch (s) {
    case Service::kWorksheet: return Worksheet;
    case Service::kMain: return Main;
    case Service::kEvent: return Event;
    case Service::kWarning: return Warning;
    case Service::kGateway: return Gateway;
    case Service::kProcess: return Process;
    case Service::kDriver: return Driver;
    case Service::kProject: return Project;
    case Service::kDataSource: return DataSource;
  }
  // Reached only by a value outside the listed enumerators, such as one made by a cast.
  return Main;
}

ServiceHosts ServiceHosts::FromEnvironment() {
  ServiceHosts h;
  auto env = [](const char* name, std::string& field) {
    // An unset or empty variable leaves the member's default in place. The text is copied at once,
    // so later changes to the environment do not affect the result.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') field = v;
  };
  env("TABFILL_API_EXT_HOST", h.Worksheet);
  env("TABFILL_API_CORE_HOST", h.Main);
  env("TABFILL_API_EVENT_HOST", h.Event);
  env("TABFILL_API_WARNING_HOST", h.Warning);
  env("TABFILL_API_GATEWAY_HOST", h.Gateway);
  env("TABFILL_API_FLOW_HOST", h.Process);
  env("TABFILL_API_DRIVER_HOST", h.Driver);
  env("TABFILL_API_SPM_HOST", h.Project);
  env("TABFILL_API_DS_HOST", h.DataSource);
  return h;
}

}  // namespace service::api
