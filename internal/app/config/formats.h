#pragma once
// Parsers of the configuration file formats into one tree (keys lower-cased).
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tabfill::config {

// ASCII lower case, as keys are compared.
std::string Lower(std::string_view s);

// The extensions searched for, in order.
const std::vector<std::string>& KnownExtensions();
// Whether the format can be parsed here (json, toml, yaml, yml, properties, props, prop, dotenv, env, ini).
bool IsSupportedFormat(std::string_view format);
// Parses the text in the format. Objects have lower-cased keys; the error is the parser's message.
service::errors::Result<service::Document> ParseConfigText(std::string_view text, std::string_view format);

}  // namespace tabfill::config
