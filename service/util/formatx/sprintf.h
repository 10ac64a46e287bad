#pragma once
// printf-style formatting with the verbs the service's texts use: %s %v %+v %d %q %t %f %g %x %%.
// %v and %+v give a value's plain text form (an error's message); %q a double-quoted, escaped text.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace service::formatx {

using Arg = std::variant<std::string, int64_t, uint64_t, double, bool>;

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);
// A Go-style quoted text: printable characters (Chinese included) stay, others are escaped.
std::string Quote(std::string_view text);

template <typename T>
Arg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Arg(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Arg(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Arg(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Arg(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Arg(std::string(std::string_view(v)));
  } else if constexpr (requires { v.Message(); }) {
    return Arg(std::string(v.Message()));
  } else {
    static_assert(sizeof(T) == 0, "unsupported Sprintf argument");
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, std::vector<Arg>{ToArg(args)...});
}

}  // namespace service::formatx
