#pragma once
// The library-needs scanner: which of moment.js, lodash and `require`/`console` a wrapped expression
// can reach. A run that provably reaches neither the global object nor a library it does not name
// runs without the others, which no script can tell apart from a run that loaded everything.
#include <string_view>
#include <vector>

namespace service::flow {

inline constexpr int kNeedMoment = 1;
inline constexpr int kNeedLodash = 2;
inline constexpr int kNeedConsole = 4;  // `require` and `console`
inline constexpr int kNeedAll = kNeedMoment | kNeedLodash | kNeedConsole;

// What a run of `script` must load first; kNeedAll unless the script is exactly
// "function handler(c) { return <expression> }" and the expression passes the scan.
int ScriptLibraryNeeds(std::string_view script);

namespace scripting {
// The names declared as single arrow parameters ("x => ...") in the code of the text, in order;
// "=>" inside a string literal declares nothing.
std::vector<std::string_view> ArrowParams(std::string_view s);
}  // namespace scripting

}  // namespace service::flow
