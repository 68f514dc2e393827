/*
 * Checks the four encodings: exact output on bytes that reach the alphabet's last two characters,
 * a table of decode inputs that must succeed or fail, the error positions reported, and round
 * trips for every length from 0 to 39.
 */
#include "lib/utils/encoding/base64.h"

#include <gtest/gtest.h>

namespace zelvo::misc {
namespace {

TEST(Base64Test, EncodesFourVariants) {
  const std::string data =
      "\xfb\xff\xbf"
      "ab";  // bytes that reach '+', '/', '-', '_'
  EXPECT_EQ(StdEncoding.EncodeToString(data), "+/+/YWI=");
  EXPECT_EQ(RawStdEncoding.EncodeToString(data), "+/+/YWI");
  EXPECT_EQ(URLEncoding.EncodeToString(data), "-_-_YWI=");
  EXPECT_EQ(RawURLEncoding.EncodeToString(data), "-_-_YWI");
  EXPECT_EQ(StdEncoding.EncodeToString(std::string_view("a")), "YQ==");
  EXPECT_EQ(RawStdEncoding.EncodeToString(std::string_view("")), "");
}

TEST(Base64Test, DecodeIsStrict) {
  struct Case {
    const Base64Encoding* enc;
    const char* in;
    const char* want;  // nullptr: must fail
  };
  // Each entry names the encoding, the input, and either the expected text or nullptr when
  // decoding must fail. DecodeToText is used so that results compare directly with C strings.
  const Case cases[] = {
      {&StdEncoding, "YQ==", "a"},
      {&StdEncoding, "YWI=", "ab"},
      {&StdEncoding, "YWJj", "abc"},
      {&StdEncoding, "YWJj\r\nYQ==\n", "abca"},
      {&StdEncoding, "", ""},
      {&StdEncoding, "YQ", nullptr},     // missing padding
      {&StdEncoding, "YQ=", nullptr},    // short padding
      {&StdEncoding, "YQ===", nullptr},  // too much padding
      {&StdEncoding, "YWJj=", nullptr},  // padding after a full group
      {&StdEncoding, "YQ==YQ==", nullptr},
      {&StdEncoding, "-_-_", nullptr},  // wrong alphabet
      {&StdEncoding, "YR==", nullptr},  // non-zero trailing bits
      {&RawStdEncoding, "YQ", "a"},
      {&RawStdEncoding, "YWI", "ab"},
      {&RawStdEncoding, "YQ==", nullptr},  // trailing "=" where none is allowed
      {&RawStdEncoding, "YWI=", nullptr},
      {&RawStdEncoding, "Y", nullptr},    // a lone sextet
      {&RawStdEncoding, "YWJ", nullptr},  // non-zero trailing bits
      {&RawStdEncoding, "a b", nullptr},
      {&URLEncoding, "-_-_YWI=",
       "\xfb\xff\xbf"
       "ab"},
      {&URLEncoding, "+/+/YWI=", nullptr},
      {&RawURLEncoding, "-_-_YWI",
       "\xfb\xff\xbf"
       "ab"},
      {&RawURLEncoding, "-_-_YWI=", nullptr},
  };
  for (const auto& c : cases) {
    auto got = c.enc->DecodeToText(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // In raw mode the first '=' fails at its own index, while padded input lacking '=' fails at the
  // text's length; both are 2 here.
  EXPECT_EQ(RawStdEncoding.DecodeString("YQ==").error().Message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(StdEncoding.DecodeString("YQ").error().Message(), "illegal base64 data at input byte 2");
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::vector<uint8_t> data;
  // Lengths 0 to 39 cover each remainder mod 3 many times. The byte is appended after the checks,
  // so pass n tests length n.
  for (int n = 0; n < 40; ++n) {
    for (const auto* enc : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
      const std::string text = enc->EncodeToString(data);
      // The actual output length must equal EncodedLen for padded and raw variants alike.
      EXPECT_EQ(text.size(), enc->EncodedLen(data.size()));
      auto back = enc->DecodeString(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, data);
    }
    // The cast keeps the low 8 bits of n * 37 + 11, which gives varied byte values.
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace zelvo::misc
