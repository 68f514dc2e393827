/*
 * Table tests of Encode and Decode, covering invalid UTF-8, lone surrogates, embedded NULs and a
 * round trip.
 */
#include "lib/utils/utf16/utf16.h"

#include <gtest/gtest.h>

namespace zelvo::utf16 {
namespace {

TEST(Utf16, EncodeAddsOneClosingNul) {
  struct Case {
    std::string text;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      // Beyond the basic plane: a surrogate pair.
      {"\xf0\x9f\x94\x91", u"\xd83d\xdd11"},
      // Invalid bytes, a truncated sequence, an overlong NUL and an encoded surrogate.
      {"a\xffz", u"a\ufffdz"},
      {"\xe2\x82", u"\ufffd\ufffd"},
      {"\xc0\x80", u"\ufffd\ufffd"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
  };
  // The cases list the units without the terminator, and each expectation appends the one NUL that
  // Encode adds.
  for (const auto& c : cases) {
    auto got = Encode(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    std::u16string want = c.units;
    want.push_back(u'\0');
    EXPECT_EQ(*got, want) << c.text;
  }
}

// An embedded NUL is refused before any conversion, and the error is checked with Is against
// ErrNulInText.
TEST(Utf16, EncodeRefusesTextWithNul) {
  auto got = Encode(std::string("a\0b", 3));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNulInText()));
}

TEST(Utf16, DecodeStopsAtFirstNulAndJoinsPairs) {
  struct Case {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\xd83d\xdd11!", "\xf0\x9f\x94\x91!"},
      // Lone high and low surrogates.
      {u"\xd83dx", "\xef\xbf\xbdx"},
      {u"\xdd11", "\xef\xbf\xbd"},
      {u"x\xd83d", "x\xef\xbf\xbd"},
  };
  // Decode truncates at the first u'\0', so the five-unit case yields only "ab".
  for (const auto& c : cases) EXPECT_EQ(Decode(c.units), c.text);
}

TEST(Utf16, DecodeTerminatedReadsUpToNul) {
  EXPECT_EQ(DecodeTerminated(nullptr), "");
  // The literal holds a NUL after "name", so only that prefix is read.
  const char16_t buf[] = u"name\0rest";
  EXPECT_EQ(DecodeTerminated(buf), "name");
}

TEST(Utf16, RoundTripsEveryPlane) {
  // Valid sequences of one, two, three and four UTF-8 bytes, so encoding and then decoding must
  // give the same bytes back.
  const std::string text = "A\xc3\xbf\xe0\xa0\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  auto units = Encode(text);
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(Decode(*units), text);
}

}  // namespace
}  // namespace zelvo::utf16
