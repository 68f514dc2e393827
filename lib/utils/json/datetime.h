#pragma once
// DateTime fields of the JSON records: an RFC 3339 text (fractional seconds
// allowed on input, written with trailing zeros removed); null leaves the
// field zero. Records with such a field include this header, so that the date
// codec itself needs no JSON.

#include <string>

#include "lib/utils/encoding/rfc3339.h"
#include "lib/utils/json/json.h"

namespace zelvo::json {

template <>
struct Codec<misc::DateTime> {
  static void Encode(Writer& w, const misc::DateTime& t) { w.String(misc::FormatRFC3339Nano(t)); }
  static Status Decode(const Value& v, misc::DateTime& t);
  static bool IsEmpty(const misc::DateTime&) { return false; }  // a struct: always written
  static std::string Render(const misc::DateTime& t) { return misc::String(t); }
};

}  // namespace zelvo::json
