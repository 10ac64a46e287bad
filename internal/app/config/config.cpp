#include "internal/app/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/app/config/formats.h"
#include "service/util/formatx/sprintf.h"

namespace tabfill::config {

Config C;

using service::Document;

namespace {

// ---- field tables: every section visited in record order ----

template <class V>
void Visit(V& v, service::config::Log& s) {
  v.Field("Level", s.Level);
  v.Field("Format", s.Format);
  v.Field("Output", s.Output);
  v.Field("OutputFile", s.OutputFile);
  v.Field("MaxAge", s.MaxAge);
  v.Field("RotationTime", s.RotationTime);
  v.Field("RotationSize", s.RotationSize);
  v.Field("RotationCount", s.RotationCount);
  v.Field("EnableHook", s.EnableHook);
  v.Field("HookLevels", s.HookLevels);
  v.Field("Hook", s.Hook.value);
  v.Field("HookMaxThread", s.HookMaxThread);
  v.Field("HookMaxBuffer", s.HookMaxBuffer);
}
template <class V>
void Visit(V& v, service::config::Mongo& s) {
  v.UrlWithPassword("Addr", s.Addr);
  v.Field("DBName", s.DBName);
  v.Field("PoolSize", s.PoolSize);
  v.Field("HeartbeatInterval", s.HeartbeatInterval);
  v.Field("MaxConnIdleTime", s.MaxConnIdleTime);
}
template <class V>
void Visit(V& v, service::config::Influx& s) {
  v.Field("Protocol", s.Protocol);
  v.Field("Addr", s.Addr);
  v.Field("Username", s.Username);
  v.Secret("Password", s.Password);
  v.Field("Timeout", s.Timeout);
}
template <class V>
void Visit(V& v, service::config::Redis& s) {
  v.Field("Type", s.Type);
  v.Field("Addrs", s.Addrs);
  v.Secret("Password", s.Password);
  v.Field("PoolSize", s.PoolSize);
}
template <class V>
void Visit(V& v, service::config::HTTP& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("CertFile", s.CertFile);
  v.Field("KeyFile", s.KeyFile);
  v.Field("ShutdownTimeout", s.ShutdownTimeout);
  v.Field("MaxContentLength", s.MaxContentLength);
  v.Field("MaxLoggerLength", s.MaxLoggerLength);
}
template <class V>
void Visit(V& v, service::config::Root& s) {
  v.Field("UserName", s.UserName);
}
template <class V>
void Visit(V& v, service::config::CORS& s) {
  v.Field("Enable", s.Enable);
  v.Field("AllowOrigins", s.AllowOrigins);
  v.Field("AllowMethods", s.AllowMethods);
  v.Field("AllowHeaders", s.AllowHeaders);
  v.Field("AllowCredentials", s.AllowCredentials);
  v.Field("MaxAge", s.MaxAge);
}
template <class V>
void Visit(V& v, service::config::GZIP& s) {
  v.Field("Enable", s.Enable);
  v.Field("ExcludedExtentions", s.ExcludedExtentions);
  v.Field("ExcludedPaths", s.ExcludedPaths);
}
template <class V>
void Visit(V& v, service::config::RateLimiter& s) {
  v.Field("Enable", s.Enable);
  v.Field("Count", s.Count);
  v.Field("RedisDB", s.RedisDB);
}
template <class V>
void Visit(V& v, service::config::MQ& s) {
  v.Field("MQType", s.MQType);
  v.Field("TopicPrefix", s.TopicPrefix);
}
template <class V>
void Visit(V& v, service::config::MQTT& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("Username", s.Username);
  v.Secret("Password", s.Password);
}
template <class V>
void Visit(V& v, service::config::RabbitMQ& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("Username", s.Username);
  v.Secret("Password", s.Password);
  v.Field("VHost", s.VHost);
  v.Field("Exchange", s.Exchange);
  v.Field("Queue", s.Queue);
}
template <class V>
void Visit(V& v, service::config::JWTAuth& s) {
  v.Field("Enable", s.Enable);
  v.Field("SigningMethod", s.SigningMethod);
  v.Secret("SigningKey", s.SigningKey);
  v.Field("Expired", s.Expired);
  v.Field("Store", s.Store);
  v.Field("FilePath", s.FilePath);
  v.Field("RedisDB", s.RedisDB);
  v.Field("RedisPrefix", s.RedisPrefix);
}
template <class V>
void Visit(V& v, service::api::Config& s) {
  v.Field("Schema", s.Schema);
  v.Field("Host", s.Host);
  v.Field("Timeout", s.Timeout);
  v.Field("KeepAlive", s.KeepAlive);
}
template <class V>
void Visit(V& v, service::config::Zeebe& s) {
  v.Field("GatewayAddress", s.GatewayAddress);
  v.Field("UsePlaintextConnection", s.UsePlaintextConnection);
  v.Field("RetryBackOff", s.RetryBackOff);
  v.Field("MaxJobsActive", s.MaxJobsActive);
  v.Field("HandlerThreads", s.HandlerThreads);
  v.Field("RequestTimeout", s.RequestTimeout);
  v.Field("ClientId", s.ClientId);
  v.Secret("ClientSecret", s.ClientSecret);
  v.Field("AuthorizationServerUrl", s.AuthorizationServerUrl);
  v.Field("TokenAudience", s.TokenAudience);
  v.Field("TokenScope", s.TokenScope);
}
template <class V>
void Visit(V& v, service::config::Metrics& s) {
  v.Field("Address", s.Address);
}
template <class V>
void Visit(V& v, service::config::Script& s) {
  v.Field("TimeLimitMs", s.TimeLimitMs);
  v.Field("HeapLimitMB", s.HeapLimitMB);
}
template <class V>
void Visit(V& v, Config& c) {
  v.Field("RunMode", c.RunMode);
  v.Field("PrintConfig", c.PrintConfig);
  v.Field("Swagger", c.Swagger);
  v.Field("FileServer", c.FileServer);
  v.Field("SVG", c.SVG);
  v.Section("Log", c.Log);
  v.Section("Mongo", c.Mongo);
  v.Section("Influx", c.Influx);
  v.Section("Redis", c.Redis);
  v.Section("HTTP", c.HTTP);
  v.Section("Root", c.Root);
  v.Section("CORS", c.CORS);
  v.Section("GZIP", c.GZIP);
  v.Section("RateLimiter", c.RateLimiter);
  v.Section("MQ", c.MQ);
  v.Section("MQTT", c.MQTT);
  v.Section("RabbitMQ", c.RabbitMQ);
  v.Section("JWTAuth", c.JWTAuth);
  v.Section("API", c.API);
  v.Section("Zeebe", c.Zeebe);
  v.Section("Metrics", c.Metrics);
  v.Section("Script", c.Script);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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

// ---- loose conversion ----

// Go-style integer text: optional sign, 0x/0o/0b prefixes, underscores between digits.
bool ParseIntText(std::string_view s, bool& neg, uint64_t& mag) {
  std::string t(s);
  neg = false;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.size() > i + 1 && t[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i + 1])));
    if (p == 'x')
      base = 16, i += 2;
    else if (p == 'o')
      base = 8, i += 2;
    else if (p == 'b')
      base = 2, i += 2;
    else if (std::isdigit(static_cast<unsigned char>(p)) || p == '_')
      base = 8, i += 1;
  }
  std::string digits;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] == '_' && k > i && k + 1 < t.size() && t[k + 1] != '_') continue;
    digits += t[k];
  }
  if (digits.empty()) return false;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

struct Decoder {
  const Document* obj = nullptr;  // the current object (may be null: nothing set)
  std::string prefix;             // "Log." inside a section
  std::vector<std::string> errs;

  const Document* Find(std::string_view name) const {
    if (!obj || !obj->is_object()) return nullptr;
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
      case Document::value_t::boolean: out = v->get<bool>() ? "1" : "0"; break;
      case Document::value_t::number_integer: out = std::to_string(v->get<int64_t>()); break;
      case Document::value_t::number_unsigned: out = std::to_string(v->get<uint64_t>()); break;
      case Document::value_t::number_float: out = fmt::format("{}", v->get<double>()); break;
      default: Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", full, KindName(*v)));
    }
  }
  void Secret(std::string_view name, std::string& out) { Field(name, out); }
  void UrlWithPassword(std::string_view name, std::string& out) { Field(name, out); }

  // A whole number of the field's range; `kind` names the type in errors.
  template <typename T>
  void Integer(std::string_view name, T& out, const char* kind) {
    const Document* v = Find(name);
    if (!v) return;
    std::string full = prefix + std::string(name);
    using L = std::numeric_limits<T>;
    auto set_signed = [&](bool neg, uint64_t mag, const std::string& shown) {
      if (neg) {
        if constexpr (L::is_signed) {
          if (mag <= static_cast<uint64_t>(L::max()) + 1) {
            out = static_cast<T>(0 - static_cast<int64_t>(mag - 1) - 1);
            return;
          }
        }
        Error(fmt::format("cannot parse '{}', {} overflows {}", full, shown, kind));
        return;
      }
      if (mag > static_cast<uint64_t>(L::max())) {
        Error(fmt::format("cannot parse '{}', {} overflows {}", full, shown, kind));
        return;
      }
      out = static_cast<T>(mag);
    };
    switch (v->type()) {
      case Document::value_t::number_integer: {
        int64_t i = v->get<int64_t>();
        set_signed(i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), std::to_string(i));
        break;
      }
      case Document::value_t::number_unsigned: {
        uint64_t u = v->get<uint64_t>();
        set_signed(false, u, std::to_string(u));
        break;
      }
      case Document::value_t::number_float: {
        double d = std::trunc(v->get<double>());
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
    Document list = v->is_array() ? *v : Document::array({*v});
    size_t before = errs.size();
    for (size_t i = 0; i < list.size(); ++i) {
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
    sub.prefix = std::string(name) + ".";
    Visit(sub, s);
    for (auto& e : sub.errs) errs.push_back(std::move(e));
  }
};

// ---- environment overrides ----

std::optional<std::string> NonEmptyEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Copies the leaves of `in` into `out` with overrides applied: a leaf's full path in capitals names
// the variable; a non-empty variable named after an enclosing object hides the leaf.
void ApplyEnv(const Document& in, const std::string& path, bool hidden, Document& out) {
  for (auto it = in.begin(); it != in.end(); ++it) {
    std::string full = path.empty() ? it.key() : path + "." + it.key();
    if (it->is_object()) {
      // A section, empty ones ({}) included: a variable of its name hides it, never replaces it.
      bool hides = hidden || NonEmptyEnv(Upper(full)).has_value();
      Document sub = Document::object();
      ApplyEnv(*it, full, hides, sub);
      if (!sub.empty()) out[it.key()] = std::move(sub);
      continue;
    }
    if (auto env = NonEmptyEnv(Upper(full))) {
      out[it.key()] = *env;
      continue;
    }
    if (hidden || it->is_null()) continue;
    out[it.key()] = *it;
  }
}

// ---- search ----

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? p.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.empty()) out = ".";
  return out;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  return CleanPath(cwd + "/" + dir);
}

struct Reader {
  std::string name = "config";
  std::string format = "env";
  std::vector<std::string> dirs;

  void AddDir(const std::string& d) {
    std::string abs = Absolute(d);
    for (const auto& x : dirs)
      if (x == abs) return;
    dirs.push_back(abs);
  }

  std::optional<std::string> Find() const {
    for (const auto& d : dirs) {
      std::string base = d == "/" ? "/" + name : d + "/" + name;
      for (const auto& ext : KnownExtensions())
        if (IsRegularFile(base + "." + ext)) return base + "." + ext;
      if (IsRegularFile(base)) return base;
    }
    return std::nullopt;
  }

  std::string DirList() const {
    std::string s = "[";
    for (size_t i = 0; i < dirs.size(); ++i) s += (i ? " " : "") + dirs[i];
    return s + "]";
  }
};

std::unexpected<LoadError> Fatal(std::string cause) {
  return std::unexpected(LoadError{"Fatal error config file: ", std::move(cause)});
}

// ---- JSON printing in record order ----

std::string MaskUrlPassword(const std::string& addr) {
  size_t scheme = addr.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = addr.rfind('@');
  if (at == std::string::npos || at < start) return addr;
  size_t colon = addr.find(':', start);
  if (colon == std::string::npos || colon > at) return addr;
  return addr.substr(0, colon + 1) + "******" + addr.substr(at);
}

struct Printer {
  std::string out;
  int depth = 1;
  bool first = true;

  void Key(std::string_view name) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(depth, ' ');
    service::json::AppendQuoted(out, name);
    out += ": ";
  }
  void Field(std::string_view name, const std::string& v) {
    Key(name);
    service::json::AppendQuoted(out, v);
  }
  void Secret(std::string_view name, const std::string& v) { Field(name, v.empty() ? v : std::string("******")); }
  void UrlWithPassword(std::string_view name, const std::string& v) { Field(name, MaskUrlPassword(v)); }
  void Field(std::string_view name, int64_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, uint64_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, uint16_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, bool v) { Key(name), out += v ? "true" : "false"; }
  void Field(std::string_view name, const std::optional<int64_t>& v) {
    Key(name);
    out += v ? std::to_string(*v) : "null";
  }
  void Field(std::string_view name, const std::optional<std::vector<std::string>>& v) {
    Key(name);
    if (!v) {
      out += "null";
      return;
    }
    if (v->empty()) {
      out += "[]";
      return;
    }
    out += "[";
    for (size_t i = 0; i < v->size(); ++i) {
      out += i ? ",\n" : "\n";
      out.append(depth + 1, ' ');
      service::json::AppendQuoted(out, (*v)[i]);
    }
    out += "\n";
    out.append(depth, ' ');
    out += "]";
  }
  template <typename S>
  void Section(std::string_view name, S& s) {
    Key(name);
    Printer sub;
    sub.depth = depth + 1;
    Visit(sub, s);
    if (sub.first) {
      out += "{}";
      return;
    }
    out += "{" + sub.out + "\n";
    out.append(depth, ' ');
    out += "}";
  }
};

}  // namespace

std::expected<void, LoadError> Load(const std::vector<std::string>& paths, Config& out) {
  Reader r;
  for (const auto& p : paths) {
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return Fatal(fmt::format("config file name {} has no extension to choose its format by (.json, .yaml, .toml)",
                               service::formatx::Quote(file)));
    }
    std::string base = file.substr(0, dot);
    std::string ext = file.substr(dot + 1);
    if (!base.empty()) r.name = base;
    if (!ext.empty()) r.format = ext;
    if (!dir.empty()) r.AddDir(dir);

    auto found = r.Find();
    if (!found) {
      return Fatal(service::formatx::Sprintf("Config File %q Not Found in %q", r.name, r.DirList()));
    }
    if (!IsSupportedFormat(r.format)) {
      return Fatal(service::formatx::Sprintf("Unsupported Config Type %q", r.format));
    }
    std::ifstream in(*found, std::ios::binary);
    std::stringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) {
      return Fatal(fmt::format("open {}: {}", *found, std::strerror(errno ? errno : EIO)));
    }
    auto tree = ParseConfigText(buf.str(), r.format);
    if (!tree) return Fatal(service::formatx::Sprintf("While parsing config: %s", tree.error().Message()));

    Document effective = Document::object();
    ApplyEnv(*tree, "", false, effective);

    Decoder d;
    d.obj = &effective;
    Visit(d, out);
    if (!d.errs.empty()) {
      std::string cause = fmt::format("{} error(s) decoding: ", d.errs.size());
      for (size_t i = 0; i < d.errs.size(); ++i) cause += (i ? "; " : "") + d.errs[i];
      return std::unexpected(LoadError{"unable to decode into struct: ", cause});
    }
  }
  return {};
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto r = Load(paths, C);
    if (r) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = ts + r.error().Text() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  });
}

std::string MarshalMasked(const Config& c) {
  Printer p;
  Visit(p, const_cast<Config&>(c));
  return "{" + p.out + "\n}";
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  std::string text = MarshalMasked(C) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tabfill::config
