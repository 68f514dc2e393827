#pragma once
// Token helpers shared by the JSON reader and writer of this folder.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/utils/json/json.h"

namespace zelvo::json::internal {

bool Blank(char c);
// End of the string token that opens at s[i].
size_t StringEnd(std::string_view s, size_t i);
// End of the number or literal token that starts at s[i].
size_t ScalarEnd(std::string_view s, size_t i);

// The shape that keeps every value.
const detail::Shape& AnyShape();

// Checks that `text` is one JSON value, building nothing; `parsed` is set to
// the text as read (in `storage` when it needed repair).
Status Check(std::string_view text, std::string& storage, std::string_view& parsed);

}  // namespace zelvo::json::internal
