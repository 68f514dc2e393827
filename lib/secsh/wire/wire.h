#pragma once
// SSH wire encoding: strings, mpints and fixed-width big-endian integers.
//
// Every decoder reads from a Reader over bytes the caller already holds whole,
// so the number of bytes left is always known and no length read from the
// input sizes an allocation before the bytes are there. End of input gives
// ErrEOF() before the first byte of an item and ErrUnexpectedEOF() inside one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace zelvo::secsh {

// The byte types are lib/base's (zelvo::Bytes, zelvo::ByteView), shared with
// libraries that do not link the codec; its users also know the two views
// between bytes and text by these names.
using zelvo::AsBytes;
using zelvo::AsText;

// A read cursor over an in-memory input. Does not own the bytes.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }
  // The bytes not read yet.
  ByteView Rest() const { return data_.subspan(pos_); }

  // Exactly n bytes, or EOF (none left) / unexpected EOF (fewer than n left).
  Result<ByteView> Take(size_t n);
  Result<uint8_t> ReadByte();
  Result<uint32_t> ReadUint32();
  Result<uint64_t> ReadUint64();

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// A non-negative big integer: its big-endian magnitude without leading zero bytes
// (zero is the empty magnitude).
struct BigInt {
  Bytes magnitude;

  static BigInt FromBytes(ByteView big_endian);  // strips leading zeros
  static BigInt FromUint(uint64_t v);
  bool IsZero() const { return magnitude.empty(); }
  bool operator==(const BigInt&) const = default;
};

void AppendUint32(Bytes& out, uint32_t v);
void AppendUint64(Bytes& out, uint64_t v);

// Writes one SSH string: 4-byte big-endian length, then the bytes.
void EncodeData(Bytes& out, ByteView data);
inline void EncodeData(Bytes& out, std::string_view text) { EncodeData(out, AsBytes(text)); }
// Reads one SSH string. A declared length beyond the bytes left is "EOF".
Result<Bytes> DecodeData(Reader& in);
// The same without copying: a view into the reader's input.
Result<ByteView> DecodeDataView(Reader& in);

// Writes one mpint: zero as an empty string, 0x00 in front of a set top bit.
void EncodeBigInt(Bytes& out, const BigInt& v);
// Reads one mpint as a non-negative magnitude (leading zeros dropped).
Result<BigInt> DecodeBigInt(Reader& in);

// Fill `width` bytes (1 to 8) and return their big-endian value, without sign extension.
Result<int64_t> ReadInt(Reader& in, size_t width);
Result<uint64_t> ReadUint(Reader& in, size_t width);

}  // namespace zelvo::secsh
