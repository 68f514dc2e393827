// Feeds outside bytes to the SSH wire decoders and the record unmarshaller.
// The first byte picks the decoder; whatever decodes must encode back to the
// very bytes it was read from (for mpints: when they were written canonically).
// The seeds in fuzz/corpus/wire follow the same layout: selector byte, then
// the wire bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/secsh/agent/proxyconn/forward-messages.h"
#include "lib/secsh/wire/marshal.h"
#include "lib/secsh/wire/wire.h"

namespace {

using zelvo::Bytes;
using zelvo::ByteView;
using zelvo::secsh::BigInt;
using zelvo::secsh::Reader;

using zelvo::agent::proxyconn_internal::ReqForward;
using zelvo::agent::proxyconn_internal::RespForward;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes a record and, on success, checks that marshalling it gives back
// the bytes it consumed.
template <typename T>
void Record(ByteView data) {
  T value;
  Reader in(data);
  if (!zelvo::secsh::UnmarshalReaderWithCondition(in, data.size(), value).has_value()) return;
  auto again = zelvo::secsh::MarshalWithCondition(value);
  Check(again.has_value());
  const size_t used = data.size() - in.Remaining();
  Check(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used)) == *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Reader in(input);
      while (true) {
        const size_t before = in.Position();
        auto s = zelvo::secsh::DecodeData(in);
        if (!s) break;
        Bytes out;
        zelvo::secsh::EncodeData(out, ByteView(*s));
        const ByteView read = input.subspan(before, in.Position() - before);
        Check(Bytes(read.begin(), read.end()) == out);
      }
      break;
    }
    case 1: {
      Reader in(input);
      while (true) {
        const size_t before = in.Position();
        auto v = zelvo::secsh::DecodeBigInt(in);
        if (!v) break;
        Check(v->magnitude.empty() || v->magnitude[0] != 0);
        Bytes out;
        zelvo::secsh::EncodeBigInt(out, *v);
        // Canonical input (no needless leading zero) encodes back to itself.
        const ByteView read = input.subspan(before, in.Position() - before);
        const ByteView body = read.subspan(4);
        const bool canonical = body.empty() || (body[0] != 0 && (body[0] & 0x80) == 0) ||
                               (body[0] == 0 && body.size() > 1 && (body[1] & 0x80) != 0);
        if (canonical) Check(Bytes(read.begin(), read.end()) == out);
      }
      break;
    }
    case 2:
      Record<ReqForward>(input);
      break;
    case 3:
      Record<RespForward>(input);
      break;
  }
  return 0;
}
