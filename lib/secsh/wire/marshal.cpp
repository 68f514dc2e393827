/*
 * Holds the shared truncated-input error, the not-implemented failures for marshal and unmarshal,
 * and a length read that is bounded by the given size.
 */
#include "lib/secsh/wire/marshal.h"

#include "lib/base/format.h"

namespace zelvo::secsh {

const Error& ErrTruncatedInput() {
  static const Error err("Truncated input");
  return err;
}

namespace marshal_detail {

Status MarshalNotImplemented(std::string_view kind) {
  return Fail(Format("Marshal: value %s not implemented yet", kind));
}

Status UnmarshalNotImplemented(std::string_view kind) {
  return Fail(Format("Unmarshal: value %s not implemented yet", kind));
}

Result<uint32_t> ReadBoundedLength(Reader& in, size_t size) {
  auto len = in.ReadUint32();
  if (!len) return Fail(len.error());
  // Any length not below size fails: with size 10, a length of 9 passes and 10 fails.
  if (*len >= size) return Fail(ErrTruncatedInput());
  return *len;
}

}  // namespace marshal_detail
}  // namespace zelvo::secsh
