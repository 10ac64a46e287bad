#pragma once
// The two script libraries loaded before every script run, embedded at build time.
#include <string_view>

namespace service::flow::js {

// moment.js 2.29.1, its readable build; running it defines the global `moment`.
extern const std::string_view Moment;
// lodash 4.17.15, its minified build; running it defines the global `_`.
extern const std::string_view Lodash;

}  // namespace service::flow::js
