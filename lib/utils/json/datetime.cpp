/*
 * Decodes a date-time field from JSON text as RFC 3339; a non-text value or a parse failure fails
 * and leaves t unchanged.
 */
#include "lib/utils/json/datetime.h"

namespace zelvo::json {

Status Codec<misc::DateTime>::Decode(const Value& v, misc::DateTime& t) {
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (!s) return Fail("cannot decode a non-text value as a date-time");
  auto parsed = misc::ParseRFC3339(*s);
  if (!parsed) return Fail(parsed.error());
  t = *parsed;
  return {};
}

}  // namespace zelvo::json
