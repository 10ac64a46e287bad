#pragma once
// The natives behind `require` and `console`: the prelude script receives them and builds both
// globals on each fresh global.
#include <js/TypeDecls.h>

namespace service::flow::scripting {

// write(stream, line): one line, stamped with the local date and time, to standard error.
bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp);

// readModule(name, fromDir) -> [path, text, isJson, dir] for a file inside the working directory;
// throws an Error for anything else.
bool NativeReadModule(JSContext* cx, unsigned argc, JS::Value* vp);

}  // namespace service::flow::scripting
