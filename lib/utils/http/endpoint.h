#pragma once
// The rule by which a server endpoint written without a scheme ("host" or
// "host:port") is reached: HTTPS unless its port says otherwise. Pure
// functions, thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::http {

// A decimal integer with an optional sign that fits 64 bits. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// "https" when `port` is empty or a number whose last three digits are 443
// (443, 8443, ...), "http" for any other number; ParseInt64's error when the
// port is no number.
Result<std::string> SchemeForPort(std::string_view port);

}  // namespace zelvo::http
