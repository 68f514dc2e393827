/*
 * Table-driven tests for the wire codec. Each decode case starts a fresh Reader over hex input and
 * checks three things: the value or the exact error, and how many bytes are left. The byte count
 * pins where the cursor stops when a read fails. Encoders are checked byte for byte, including
 * that they append after bytes already in the buffer.
 */
#include "lib/secsh/wire/wire.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/hex.h"

namespace zelvo::secsh {
namespace {

using testing::FromHex;

TEST(WireTest, EncodeDataIsByteExact) {
  const struct {
    std::string_view data;
    std::string_view want;
  } cases[] = {
      {"", "00 00 00 00"},
      {"ab", "00 00 00 02 61 62"},
  };
  for (const auto& c : cases) {
    // The 0xEE byte already in the buffer shows that EncodeData appends rather than clearing. The
    // same byte is put in front of the expected bytes so that both compare whole.
    Bytes out = {0xEE};  // appends after what is there
    EncodeData(out, c.data);
    Bytes want = FromHex(c.want);
    want.insert(want.begin(), 0xEE);
    EXPECT_EQ(out, want) << c.data;
  }
}

// The `left` column shows where a failed read stops. A length prefix cut short gives
// ErrUnexpectedEOF with all input consumed. A complete prefix that declares more than remains
// gives ErrEOF and leaves the body unread: length 5 over 2 bytes leaves 2. The last case reads one
// byte and leaves 2 for the next call.
TEST(WireTest, DecodeData) {
  const struct {
    std::string_view input;
    std::optional<std::string_view> want;  // text read, or none for a failure
    const Error* err;
    size_t left;  // bytes the reader still holds afterwards
  } cases[] = {
      {"", std::nullopt, &ErrEOF(), 0},
      {"00", std::nullopt, &ErrUnexpectedEOF(), 0},
      {"00 00", std::nullopt, &ErrUnexpectedEOF(), 0},
      {"00 00 00", std::nullopt, &ErrUnexpectedEOF(), 0},
      {"00 00 00 05 61 62", std::nullopt, &ErrEOF(), 2},
      // A huge declared length fails before anything is allocated.
      {"FF FF FF FF 61 62 63", std::nullopt, &ErrEOF(), 3},
      {"00 00 00 00", "", nullptr, 0},
      {"00 00 00 02 61 62", "ab", nullptr, 0},
      {"00 00 00 01 61 62 63", "a", nullptr, 2},
  };
  for (const auto& c : cases) {
    const Bytes input = FromHex(c.input);
    Reader in(input);
    auto got = DecodeData(in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().Message();
      EXPECT_EQ(AsText(*got), *c.want) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), *c.err) << c.input << ": " << got.error().Message();
    }
    EXPECT_EQ(in.Remaining(), c.left) << c.input;
  }
}

// Three strings back to back decode as "a", "" and "bc". A read at the clean end then gives
// ErrEOF, not ErrUnexpectedEOF.
TEST(WireTest, DecodeDataReadsConsecutiveStrings) {
  const Bytes input = FromHex("00 00 00 01 61 00 00 00 00 00 00 00 02 62 63");
  Reader in(input);
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto s = DecodeData(in);
    ASSERT_TRUE(s.has_value());
    got += std::string(AsText(*s)) + "|";
  }
  EXPECT_EQ(got, "a||bc|");
  EXPECT_EQ(DecodeData(in).error(), ErrEOF());
}

// Magnitudes are built with BigInt{...}, which bypasses FromBytes, so the encoder itself must drop
// leading zeros. Trace for {00 80 01}: it becomes 80 01, the top bit is set, so 00 is put back in
// front, giving length 3.
TEST(WireTest, EncodeBigInt) {
  const struct {
    Bytes magnitude;
    std::string_view want;
  } cases[] = {
      {{}, "00 00 00 00"},
      {{0x00, 0x00}, "00 00 00 00"},  // leading zeros are not written
      {{0x7F}, "00 00 00 01 7F"},
      {{0x80}, "00 00 00 02 00 80"},
      {{0xFF, 0xFF}, "00 00 00 03 00 FF FF"},
      {{0x00, 0x01, 0x00}, "00 00 00 02 01 00"},
      {{0x00, 0x80, 0x01}, "00 00 00 03 00 80 01"},
  };
  for (const auto& c : cases) {
    Bytes out;
    EncodeBigInt(out, BigInt{c.magnitude});
    EXPECT_EQ(out, FromHex(c.want)) << c.want;
  }
  Bytes out;
  EncodeBigInt(out, BigInt::FromUint(65535));
  EXPECT_EQ(out, FromHex("00 00 00 03 00 FF FF"));
}

// Results are compared with FromUint values, so the decoder must strip leading zeros: {00 00}
// becomes zero. A lone 80 reads as 128. "00 00 00 02 01" declares 2 bytes with 1 left and gives
// ErrEOF.
TEST(WireTest, DecodeBigInt) {
  const struct {
    std::string_view input;
    std::optional<uint64_t> want;
    const Error* err;
  } cases[] = {
      {"00 00 00 01 80", 128, nullptr},  // a set top bit is magnitude, not sign
      {"00 00 00 03 00 00 05", 5, nullptr},
      {"00 00 00 00", 0, nullptr},
      {"00 00 00 02 00 00", 0, nullptr},
      {"00 00 00 03 00 FF FF", 65535, nullptr},
      {"", std::nullopt, &ErrEOF()},
      {"00 00", std::nullopt, &ErrUnexpectedEOF()},
      {"00 00 00 02 01", std::nullopt, &ErrEOF()},
  };
  for (const auto& c : cases) {
    const Bytes input = FromHex(c.input);
    Reader in(input);
    auto got = DecodeBigInt(in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, BigInt::FromUint(*c.want)) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), *c.err) << c.input;
    }
  }
}

// Magnitudes without leading zeros come back unchanged. The 9-byte one is wider than uint64, so it
// is compared as bytes. Empty() confirms the decoder took exactly what the encoder wrote.
TEST(WireTest, BigIntRoundTripKeepsMagnitude) {
  for (const Bytes& mag :
       {Bytes{}, Bytes{1}, Bytes{0x80, 0}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}}) {
    Bytes out;
    EncodeBigInt(out, BigInt{mag});
    Reader in(out);
    auto back = DecodeBigInt(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->magnitude, mag);
    EXPECT_TRUE(in.Empty());
  }
}

// Two readers over the same input let ReadUint and ReadInt each see all of it. The signed result
// is cast back to uint64 for comparison. Width 4 of FF bytes gives 4294967295 in both, with no
// sign extension. Width 8 of FF gives an int64 with every bit set, which casts to UINT64_MAX.
TEST(WireTest, FixedWidthReads) {
  const struct {
    std::string_view input;
    size_t width;
    std::optional<uint64_t> want;
    const Error* err;
  } cases[] = {
      {"FF FF FF FF", 4, 4294967295u, nullptr},  // no sign extension
      {"80", 1, 128, nullptr},
      {"01 02", 2, 0x0102, nullptr},
      {"01 02 03 04 05 06 07 08", 8, 0x0102030405060708u, nullptr},
      {"FF FF FF FF FF FF FF FF", 8, UINT64_MAX, nullptr},
      {"", 4, std::nullopt, &ErrEOF()},
      {"01", 4, std::nullopt, &ErrUnexpectedEOF()},
      {"01 02 03", 4, std::nullopt, &ErrUnexpectedEOF()},
      {"", 1, std::nullopt, &ErrEOF()},
  };
  for (const auto& c : cases) {
    const Bytes input = FromHex(c.input);
    Reader u(input);
    Reader s(input);
    auto got_u = ReadUint(u, c.width);
    auto got_s = ReadInt(s, c.width);
    if (c.want) {
      ASSERT_TRUE(got_u.has_value() && got_s.has_value()) << c.input;
      EXPECT_EQ(*got_u, *c.want) << c.input;
      EXPECT_EQ(static_cast<uint64_t>(*got_s), *c.want) << c.input;
    } else {
      ASSERT_FALSE(got_u.has_value()) << c.input;
      ASSERT_FALSE(got_s.has_value()) << c.input;
      EXPECT_EQ(got_u.error(), *c.err) << c.input;
      EXPECT_EQ(got_s.error(), *c.err) << c.input;
    }
  }
}

}  // namespace
}  // namespace zelvo::secsh
