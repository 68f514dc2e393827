/*
 * Implements the byte-level SSH wire primitives the marshaller builds on. A Reader hands out spans
 * of its data and advances its position. Fixed-width integers are written and read big-endian, SSH
 * strings are a 4-byte length followed by the bytes, and mpints are kept as unsigned big-endian
 * magnitudes.
 */
#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

// A zero-length take succeeds even at end of input. With nothing left the result is ErrEOF; with
// only part of n left it is ErrUnexpectedEOF, and all the rest is consumed. So with 2 bytes left,
// Take(4) fails and a following Take(1) reports ErrEOF.
Result<ByteView> Reader::Take(size_t n) {
  if (n == 0) return ByteView{};
  if (Remaining() == 0) return Fail(ErrEOF());
  if (Remaining() < n) {
    pos_ = data_.size();
    return Fail(ErrUnexpectedEOF());
  }
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> Reader::ReadByte() {
  auto b = Take(1);
  if (!b) return Fail(b.error());
  return (*b)[0];
}

Result<uint32_t> Reader::ReadUint32() {
  auto v = ReadUint(*this, 4);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}

Result<uint64_t> Reader::ReadUint64() { return ReadUint(*this, 8); }

// Leading zero bytes are dropped, so {00 80} and {80} give the same magnitude, and an all-zero
// input gives an empty one.
BigInt BigInt::FromBytes(ByteView big_endian) {
  size_t i = 0;
  while (i < big_endian.size() && big_endian[i] == 0) ++i;
  return BigInt{Bytes(big_endian.begin() + static_cast<std::ptrdiff_t>(i), big_endian.end())};
}

BigInt BigInt::FromUint(uint64_t v) {
  Bytes b;
  AppendUint64(b, v);
  return FromBytes(b);
}

void AppendUint32(Bytes& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void AppendUint64(Bytes& out, uint64_t v) {
  AppendUint32(out, static_cast<uint32_t>(v >> 32));
  AppendUint32(out, static_cast<uint32_t>(v));
}

void EncodeData(Bytes& out, ByteView data) {
  AppendUint32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

Result<ByteView> DecodeDataView(Reader& in) {
  auto n = in.ReadUint32();
  if (!n) return Fail(n.error());
  // A length past what remains is reported as ErrEOF here, before any bytes are taken.
  if (*n > in.Remaining()) return Fail(ErrEOF());
  return in.Take(*n);
}

Result<Bytes> DecodeData(Reader& in) {
  auto view = DecodeDataView(in);
  if (!view) return Fail(view.error());
  return Bytes(view->begin(), view->end());
}

// A magnitude whose first significant byte has its top bit set gets a 00 prefix so the mpint stays
// non-negative: {80} encodes as 00 00 00 02 00 80, and zero as 00 00 00 00.
void EncodeBigInt(Bytes& out, const BigInt& v) {
  size_t i = 0;
  while (i < v.magnitude.size() && v.magnitude[i] == 0) ++i;
  const ByteView mag = ByteView(v.magnitude).subspan(i);
  const bool pad = !mag.empty() && (mag[0] & 0x80) != 0;
  AppendUint32(out, static_cast<uint32_t>(mag.size() + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), mag.begin(), mag.end());
}

Result<BigInt> DecodeBigInt(Reader& in) {
  auto view = DecodeDataView(in);
  if (!view) return Fail(view.error());
  return BigInt::FromBytes(*view);
}

Result<uint64_t> ReadUint(Reader& in, size_t width) {
  auto b = in.Take(width);
  if (!b) return Fail(b.error());
  uint64_t v = 0;
  // Bytes accumulate most significant first.
  for (uint8_t byte : *b) v = (v << 8) | byte;
  return v;
}

Result<int64_t> ReadInt(Reader& in, size_t width) {
  auto v = ReadUint(in, width);
  if (!v) return Fail(v.error());
  // No sign extension happens here: a single byte FF gives 255, and a caller narrowing it to
  // int8_t gets -1.
  return static_cast<int64_t>(*v);
}

}  // namespace zelvo::secsh
