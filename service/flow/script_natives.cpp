/*
 * Gives the script engine two native functions, one that writes a line and one that finds and
 * reads a module file. Both convert their arguments to strings first, which can itself throw, and
 * follow the engine's convention that false means an exception is pending. Module failures go
 * through one helper, so they reach the script as catchable Error objects.
 */
#include "service/flow/script_natives.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <js/Array.h>
#include <js/CallArgs.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/String.h>
#include <jsapi.h>

#include "service/flow/script_export.h"
#include "service/util/stderrline/stderr_line.h"

namespace service::flow::scripting {

namespace {

// Throws an Error with the whole message (a format-based report would stop at a NUL).
bool ThrowError(JSContext* cx, const std::string& message) {
  // Every path out of here returns false, so a native can write `return ThrowError(...)`.
  JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(message.data(), message.size())));
  if (!text) return false;
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue error(cx);
  if (!JS::CreateError(cx, JSEXN_ERR, nullptr, file, 0, 0, nullptr, text, cause, &error)) return false;
  JS_SetPendingException(cx, error);
  return false;
}

namespace fs = std::filesystem;

}  // namespace

bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The stream number in argument 0 is not read, so 1 and 2 end up in the same place. A missing
  // line prints as "undefined".
  JS::RootedString s(cx, JS::ToString(cx, args.get(1)));
  if (!s) return false;
  stderrline::Write(ToUtf8(cx, s));
  args.rval().setUndefined();
  return true;
}

// Resolves a module name against `from` (the requiring module's folder, or the working directory)
// and keeps it inside the working directory.
bool NativeReadModule(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString name_arg(cx, JS::ToString(cx, args.get(0)));
  if (!name_arg) return false;
  JS::RootedString from_arg(cx, JS::ToString(cx, args.get(1)));
  if (!from_arg) return false;
  std::string name = ToUtf8(cx, name_arg);
  std::string from = ToUtf8(cx, from_arg);
  std::error_code ec;
  // If current_path fails it yields an empty path, which canonical rejects, so the one check of ec
  // covers both calls.
  fs::path root = fs::canonical(fs::current_path(ec), ec);
  if (ec) return ThrowError(cx, "Cannot find module '" + name + "': working directory unavailable");
  // The system's file calls end a path at the first NUL, so such a name would look up a different
  // file from the one it spells.
  if (name.find('\0') != std::string::npos || from.find('\0') != std::string::npos) {
    return ThrowError(cx, "Cannot find module '" + name + "'");
  }
  fs::path rel(name);
  // Joining an absolute path with `/` would discard the base folder. A ".." is let through here
  // and judged below, once the real path is known.
  if (name.empty() || rel.is_absolute()) {
    return ThrowError(cx,
                      "Cannot load module '" + name + "': only paths relative to the working directory are allowed");
  }
  fs::path base = from.empty() ? root : fs::path(from);
  fs::path p = base / rel;
  // Order decides which file wins: "lib/a" tries lib/a, lib/a.js, lib/a.json, then lib/a/index.js.
  // A folder named lib/a is no regular file, so the search moves on.
  const fs::path candidates[] = {p, fs::path(p.string() + ".js"), fs::path(p.string() + ".json"), p / "index.js"};
  for (const auto& c : candidates) {
    if (!fs::is_regular_file(c, ec)) continue;
    // The containment test needs symlinks and ".." resolved first. With root /srv/app,
    // /srv/app/lib/a.js becomes lib/a.js, while /srv/app2/a.js becomes ../app2/a.js and is
    // refused. Comparing whole components keeps app2 from passing as app.
    fs::path canon = fs::canonical(c, ec);
    if (ec) continue;
    fs::path inside = canon.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
      return ThrowError(cx, "Cannot load module '" + name + "': outside the working directory");
    }
    std::ifstream in(canon, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open shows up in `in`. An empty file only marks `text` as failed, so it still
    // loads, with an empty body.
    if (!in.good() && !in.eof()) return ThrowError(cx, "Cannot read module '" + name + "'");
    std::string body = text.str();
    std::string path = canon.string();
    std::string dir = canon.parent_path().string();
    bool is_json = canon.extension() == ".json";
    // Each string is stored in the rooted array before the next allocation, because that
    // allocation may run the garbage collector.
    JS::RootedValueArray<4> parts(cx);
    JSString* s0 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(path.data(), path.size()));
    if (!s0) return false;
    parts[0].setString(s0);
    JSString* s1 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(body.data(), body.size()));
    if (!s1) return false;
    parts[1].setString(s1);
    parts[2].setBoolean(is_json);
    JSString* s3 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(dir.data(), dir.size()));
    if (!s3) return false;
    parts[3].setString(s3);
    JSObject* arr = JS::NewArrayObject(cx, parts);
    if (!arr) return false;
    args.rval().setObject(*arr);
    return true;
  }
  return ThrowError(cx, "Cannot find module '" + name + "'");
}

}  // namespace service::flow::scripting
