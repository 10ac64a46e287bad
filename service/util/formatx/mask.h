#pragma once
// Secrets kept out of what is printed and logged.
#include <string>

namespace service::formatx {

// The URL with the password of its user part ("scheme://user:password@host...") written as "******";
// a URL without one comes back unchanged.
std::string MaskUrlPassword(const std::string& url);

}  // namespace service::formatx
