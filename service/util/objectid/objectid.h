#pragma once
// BSON ObjectId values as 24 lower-case hexadecimal digits: 4 bytes of seconds since the epoch
// (big-endian), 5 random bytes fixed for the process, and a 3-byte counter that starts at a random
// value. Safe to call from many threads.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::objectid {

using Bytes = std::array<uint8_t, 12>;

// A new identifier in hexadecimal.
std::string NewHex();
// A new identifier's 12 bytes.
Bytes New();
// The hexadecimal text of 12 bytes.
std::string ToHex(const Bytes& id);
// Whether text is 24 hexadecimal digits (either case).
bool IsHex(std::string_view text);

}  // namespace service::objectid
