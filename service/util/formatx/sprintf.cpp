#include "service/util/formatx/sprintf.h"

#include <fmt/format.h>

namespace service::formatx {

namespace {

std::string PlainText(const Arg& a) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(V{}, a);
}

const char* TypeName(const Arg& a) {
  switch (a.index()) {
    case 0: return "string";
    case 1: return "int64";
    case 2: return "uint64";
    case 3: return "float64";
    default: return "bool";
  }
}

std::string Bad(char verb, const Arg& a) { return fmt::format("%!{}({}={})", verb, TypeName(a), PlainText(a)); }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string SprintfArgs(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::string flags;
    while (i < f.size() && (f[i] == '+' || f[i] == '-' || f[i] == '#' || f[i] == ' ' || f[i] == '0' ||
                            (f[i] >= '1' && f[i] <= '9') || f[i] == '.')) {
      flags += f[i++];
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v': out += PlainText(a); break;
      case 'q': out += a.index() == 0 ? Quote(std::get<std::string>(a)) : Bad(verb, a); break;
      case 'd':
        if (a.index() == 1)
          out += std::to_string(std::get<int64_t>(a));
        else if (a.index() == 2)
          out += std::to_string(std::get<uint64_t>(a));
        else
          out += Bad(verb, a);
        break;
      case 't': out += a.index() == 4 ? PlainText(a) : Bad(verb, a); break;
      case 'x':
        if (a.index() == 1)
          out += fmt::format("{:x}", std::get<int64_t>(a));
        else if (a.index() == 2)
          out += fmt::format("{:x}", std::get<uint64_t>(a));
        else if (a.index() == 0) {
          for (unsigned char c : std::get<std::string>(a)) out += fmt::format("{:02x}", c);
        } else
          out += Bad(verb, a);
        break;
      case 'f':
      case 'g':
      case 'e': {
        double v;
        if (a.index() == 3)
          v = std::get<double>(a);
        else if (a.index() == 1)
          v = static_cast<double>(std::get<int64_t>(a));
        else {
          out += Bad(verb, a);
          break;
        }
        std::string request =
            "{:" + flags + (verb == 'f' && flags.find('.') == std::string::npos ? ".6" : "") + verb + "}";
        out += fmt::format(fmt::runtime(request), v);
        break;
      }
      default: out += fmt::format("%!{}({}={})", verb, TypeName(a), PlainText(a));
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", TypeName(args[k]), PlainText(args[k]));
    }
    out += ")";
  }
  return out;
}

}  // namespace service::formatx
