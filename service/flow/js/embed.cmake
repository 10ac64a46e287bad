# Writes a C++ source holding one JavaScript library as text.
#   cmake -DINPUT=<file.js> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "missing ${INPUT}: the JavaScript libraries come from npm; run `npm ci` at the source root")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"service/flow/js/js.h\"

namespace service::flow::js {
namespace {
constexpr char kBytes[] = {
${bytes}0x00};
}  // namespace
const std::string_view ${SYMBOL}{kBytes, ${size}};
}  // namespace service::flow::js
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
