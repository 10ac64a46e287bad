#pragma once
// Path building shared by the resource operations and the client.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "service/api/api.h"

namespace service::api {

// Fills "%s" in the pattern with the arguments on the service's endpoint. Each argument stays one
// path segment: a "/" or "?" in it is escaped, and an empty, "." or ".." argument (which would
// address another resource) is refused.
Result<URL> BuildURL(const Client& c, Service s, std::string_view pattern,
                     std::initializer_list<std::string_view> args);

// The query string: the JSON of the query document (when given) as "query", plus the extra
// parameters, in name order.
Result<std::string> EncodeQueryDocument(const Document* query, std::map<std::string, std::string> extra = {});

}  // namespace service::api
