#include "service/flow/flow.h"

#include <utility>
#include <vector>

#include "service/util/formatx/sprintf.h"

namespace service::flow {

const re2::RE2 Reg(R"(\${(.+?)})");
const re2::RE2 RegTemplate(R"({{(.+?)}})");
const re2::RE2 RegScripts(R"({#(.+?)#})");
const re2::RE2 RegJS(R"(<js>(.+?)</js>)");

namespace {

using errors::Result;

constexpr std::string_view kEscape = "@#$";

std::string Strip(std::string_view s, std::string_view prefix, std::string_view suffix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// Builds the result in one pass over the old text, so inserted text is not searched again and `to`
// may contain `from`.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text would be found at the same position forever, and the loop would not end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string Unescape(std::string s) {
  ReplaceAll(s, kEscape, "$");
  return s;
}

// Ordered map from inner text to matched text: a later match with the same inner text replaces the
// earlier one in place.
using Markers = std::vector<std::pair<std::string, std::string>>;

void Put(Markers& m, std::string inner, std::string matched) {
  for (auto& [k, v] : m) {
    if (k == inner) {
      v = std::move(matched);
      return;
    }
  }
  m.emplace_back(std::move(inner), std::move(matched));
}

// Calls fn(matched text) for each non-overlapping match, left to right.
template <typename Fn>
void ForEachMatch(const re2::RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole;
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    fn(std::string_view(whole.data(), whole.size()));
    size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    // An empty match would leave pos where it was; stepping one character on guarantees that the
    // loop ends.
    pos = end > pos ? end : pos + 1;
  }
}

Result<Document> ConvertText(const Context& ctx, api::Client* client, std::string_view variables,
                             const std::string& text) {
  // TemplateParse takes the text before the variables, the reverse of this function; both convert
  // to string_view, so a swap would compile.
  auto r = TemplateParse(ctx, client, text, variables);
  if (!r) return errors::Fail(errors::Wrap(r.error(), formatx::Sprintf("替换模版[%s]数据错误,", text)));
  // Unescaping comes last, so it also reaches escapes brought in by substituted values. An object
  // or array result is returned as it is, without looking at the strings inside.
  if (r->is_string()) return Document(Unescape(r->get<std::string>()));
  return std::move(*r);
}

errors::Status ConvertValue(const Context& ctx, api::Client* client, std::string_view variables, Document& value) {
  if (value.is_object()) {
    // The keys are copied first because renaming erases and inserts members, which would upset an
    // iteration over the object itself.
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    for (const auto& key : keys) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (key.find(kEscape) == std::string::npos) {
        // The key stays as it is: convert in place.
        if (auto st = ConvertValue(ctx, client, variables, *it); !st) return st;
        continue;
      }
      // A rename takes the value out, converts it and inserts it under the new key: "@#$set"
      // becomes "$set", and a "$set" already present is overwritten.
      Document entry = std::move(*it);
      value.erase(it);
      if (auto st = ConvertValue(ctx, client, variables, entry); !st) return st;
      value[Unescape(key)] = std::move(entry);
    }
    return errors::Ok();
  }
  if (value.is_array()) {
    for (auto& el : value) {
      if (auto st = ConvertValue(ctx, client, variables, el); !st) return st;
    }
    return errors::Ok();
  }
  if (value.is_string()) {
    // Every marker and the escape hold one of these characters; a text without them stays as it is.
    if (value.get_ref<const std::string&>().find_first_of("${<") == std::string::npos) return errors::Ok();
    auto r = ConvertText(ctx, client, variables, value.get_ref<const std::string&>());
    if (!r) return errors::Fail(r.error());
    value = std::move(*r);
  }
  return errors::Ok();
}

}  // namespace

std::string TrimSymbol(std::string_view marker) { return Strip(marker, "${", "}"); }
std::string TrimTemplateSymbol(std::string_view marker) { return Strip(marker, "{{", "}}"); }
std::string TrimScriptSymbol(std::string_view marker) { return Strip(marker, "{#", "#}"); }
std::string TrimJsSymbol(std::string_view marker) { return Strip(marker, "<js>", "</js>"); }

Result<Document> ConvertVariable(const Context& ctx, api::Client* client, std::string_view variables,
                                 Document settings) {
  if (auto st = ConvertValue(ctx, client, variables, settings); !st) return errors::Fail(st.error());
  return settings;
}

Result<Document> TemplateParse(const Context& ctx, api::Client* client, std::string_view tpl,
                               std::string_view variables) {
  Markers scripts;
  ForEachMatch(RegScripts, tpl, [&](std::string_view m) { Put(scripts, TrimScriptSymbol(m), std::string(m)); });
  ForEachMatch(RegJS, tpl, [&](std::string_view m) { Put(scripts, TrimJsSymbol(m), std::string(m)); });
  if (scripts.empty()) return TemplateVariable(ctx, client, tpl, variables);

  std::string text(tpl);
  for (const auto& [inner, matched] : scripts) {
    auto v = TemplateScript(ctx, client, inner, variables);
    if (!v) return errors::Fail(v.error());
    // A lone script marker that fills the whole text keeps its type: "{#${n}+1#}" with n = 2 gives
    // the number 3, while "x{#${n}+1#}" gives the text "x3".
    if (scripts.size() == 1 && tpl == matched) return v->Export();
    ReplaceAll(text, matched, v->String());
  }
  return TemplateVariable(ctx, client, text, variables);
}

Result<Document> TemplateVariable(const Context& ctx, api::Client* client, std::string_view tpl,
                                  std::string_view variables) {
  Markers vars;
  ForEachMatch(Reg, tpl, [&](std::string_view m) { Put(vars, TrimSymbol(m), std::string(m)); });
  ForEachMatch(RegTemplate, tpl, [&](std::string_view m) { Put(vars, TrimTemplateSymbol(m), std::string(m)); });
  if (vars.empty()) return Document(std::string(tpl));

  std::string text(tpl);
  for (const auto& [path, matched] : vars) {
    auto r = GetVariableVal(ctx, client, path, variables);
    if (!r) return errors::Fail(r.error());
    // "${n}" with n = 5 returns the number 5 here; "n=${n}" goes on to the replacement and gives
    // "n=5".
    if (vars.size() == 1 && tpl == matched) return r->Value();
    ReplaceAll(text, matched, r->String());
  }
  return Document(std::move(text));
}

Result<json::QueryResult> GetVariableVal(const Context& ctx, api::Client* client, std::string_view path,
                                         std::string_view variables) {
  json::QueryResult r = json::Get(variables, path);
  if (r.Exists()) return r;
  if (path.find("#$") == std::string_view::npos) {
    return errors::Fail(formatx::Sprintf("变量值[%s]不存在或格式不正确", path));
  }
  auto found = FindExtra(ctx, client, path, variables);
  if (!found) return errors::Fail(errors::AtStep(std::move(found.error()), errors::Step::kReference));
  return found;
}

Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* client, std::string_view script,
                                   std::string_view variables) {
  std::string body(script);
  std::vector<std::string> paths;
  auto take = [&](const re2::RE2& re, std::string (*trim)(std::string_view)) {
    ForEachMatch(re, script, [&](std::string_view m) {
      std::string path = trim(m);
      ReplaceAll(body, m, "c[\"" + path + "\"]");
      paths.push_back(std::move(path));
    });
  };
  take(Reg, &TrimSymbol);
  take(RegTemplate, &TrimTemplateSymbol);

  Document c = Document::object();
  for (const auto& path : paths) {
    auto r = GetVariableVal(ctx, client, path, variables);
    if (!r) return errors::Fail(r.error());
    c[path] = r->Value();
  }
  if (c.empty()) return ScriptValue(Document(std::string(script)), std::string(script));
  std::vector<Document> args;
  args.push_back(std::move(c));  // a braced list would copy the whole document
  auto ran = DoScript(ctx, formatx::Sprintf("function handler(c) { return %s }", body), args);
  if (!ran) return errors::Fail(errors::AtStep(std::move(ran.error()), errors::Step::kScript));
  return ran;
}

}  // namespace service::flow
