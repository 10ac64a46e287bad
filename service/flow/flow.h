#pragma once
// Resolution of task settings against process variables: variable markers ${path} and {{path}},
// script markers {#expr#} and <js>expr</js>, and references through platform records ("#$" paths).
#include <chrono>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/script.h"
#include "service/util/json/json.h"
#include "service/util/json/path.h"

namespace service::api {
class Client;
}

namespace service::flow {

// Marker patterns ("." never matches a line break; "+?" takes the shortest match).
extern const re2::RE2 Reg;          // ${path}
extern const re2::RE2 RegTemplate;  // {{path}}
extern const re2::RE2 RegScripts;   // {#script#}
extern const re2::RE2 RegJS;        // <js>script</js>

// Inner text of a marker: the text without its opening and closing symbols.
std::string TrimSymbol(std::string_view marker);          // "${" "}"
std::string TrimTemplateSymbol(std::string_view marker);  // "{{" "}}"
std::string TrimScriptSymbol(std::string_view marker);    // "{#" "#}"
std::string TrimJsSymbol(std::string_view marker);        // "<js>" "</js>"

// Walks a settings value and resolves every text in it as a template. Document keys and text results
// have "@#$" replaced by "$". `variables` is the process variables as JSON text (with "#project").
// `client` serves the reference lookups; it may be null when none are expected.
errors::Result<Document> ConvertVariable(const Context& ctx, api::Client* client, std::string_view variables,
                                         Document settings);

// One template text: script markers first, then variable markers. A text that is exactly one marker
// gives the typed value; otherwise the text with the markers replaced by text forms.
errors::Result<Document> TemplateParse(const Context& ctx, api::Client* client, std::string_view tpl,
                                       std::string_view variables);
// Variable markers only.
errors::Result<Document> TemplateVariable(const Context& ctx, api::Client* client, std::string_view tpl,
                                          std::string_view variables);
// One variable path: looked up in the variables, else resolved as a reference when it holds "#$".
errors::Result<json::QueryResult> GetVariableVal(const Context& ctx, api::Client* client, std::string_view path,
                                                 std::string_view variables);

// The inner text of one script marker: its variable markers become properties of `c`, and the text
// runs as the body of `function handler(c) { return ... }`. Without markers the text is returned as is.
errors::Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* client, std::string_view script,
                                           std::string_view variables);

// A system variable record of the platform.
struct SystemVariable {
  std::string Uid;   // "uid"
  std::string Type;  // "type"
  Document Value;    // "value"
};
void from_json(const Document& j, SystemVariable& v);
void to_json(Document& j, const SystemVariable& v);

// Resolves a reference path: "#$time" / "#$time,date", "#$systemVariable.<uid>", and record
// references through "<...>.#$x" objects holding "id" and "_tableName". Nothing is cached.
errors::Result<json::QueryResult> FindExtra(const Context& ctx, api::Client* client, std::string_view path,
                                            std::string_view variables);
// The same with the current time given (for "#$time").
errors::Result<json::QueryResult> FindExtraAt(const Context& ctx, api::Client* client, std::string_view path,
                                              std::string_view variables, std::chrono::system_clock::time_point now);

}  // namespace service::flow
