#include "lib/utils/crypt/crypt.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lib/base/diaglog.h"
#include "lib/utils/logging/logging.h"

namespace zelvo::crypt {
namespace {

// Each of 1000 UUIDs must match the v4 text shape and all must differ. Index 14 is byte 6's high
// nibble, the version digit.
TEST(CryptTest, UUIDv4Text) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto text = UUIDv4();
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    ASSERT_EQ(text->size(), 36u);
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ((*text)[dash], '-') << *text;
    EXPECT_EQ((*text)[14], '4') << *text;
    ASSERT_TRUE(std::regex_match(*text, shape)) << *text;
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// 0x5A shows both masks: byte 6 becomes 0x4A and byte 8 becomes 0x9A. FromRandom applied to bytes
// it already fixed returns them unchanged.
TEST(CryptTest, VersionAndVariantBitsOverRandomBytes) {
  const struct {
    uint8_t fill;
    const char* want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> random;
    random.fill(c.fill);
    const Uuid u = Uuid::FromRandom(random);
    EXPECT_EQ(u.String(), c.want);
    EXPECT_EQ(u.Bytes()[6] >> 4, 4);
    EXPECT_EQ(u.Bytes()[8] & 0xC0, 0x80);
  }
  auto u = NewUuidV4();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Uuid::FromRandom(u->Bytes()).String(), u->String());
}

// The log prefix varies from run to run, so only the end of the captured line is checked. The
// error returned is the source's own.
TEST(CryptTest, FailingRandomSourceIsLoggedAndReturned) {
  diag::SetDiscard(false);
  logging::SetLoggingLevel("WARNING");  // no location in the line
  testing::internal::CaptureStderr();
  auto text = UUIDv4([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "no entropy");
  EXPECT_TRUE(out.ends_with(" [ERROR] ERROR: Failed to generate UUID!: no entropy\n")) << out;
}

TEST(CryptTest, ErrorValues) {
  EXPECT_EQ(ErrDistinguishedNameEmpty().Message(), "DistinguishedName is empty");
  EXPECT_EQ(ErrSourceIDEmpty().Message(), "SourceID is empty");
  // The two errors must not compare equal to each other.
  EXPECT_FALSE(ErrSourceIDEmpty() == ErrDistinguishedNameEmpty());
}

}  // namespace
}  // namespace zelvo::crypt
