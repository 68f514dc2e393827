// The current user's registry behind the registry interface, over a key of
// this test's own: every operation reports a missing key or value as the
// layer's one "File not found", and a key that could not be opened fails
// each operation with that error.

#include "zelvo-agent-windows/registry/registry_win32.h"

#include <gtest/gtest.h>

#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {
namespace {

// One key per test: ctest runs the tests of this file side by side.
class CurrentUser : public ::testing::Test {
 protected:
  void SetUp() override { (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, testKey_); }
  void TearDown() override { (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, testKey_); }
  const std::string testKey_ = std::string("SOFTWARE\\Ostrel\\Zelvo Agent Registry Test ") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

template <typename R>
bool notFound(const R& r) {
  return !r && r.error() == ErrRegistryFileNotFound();
}

TEST_F(CurrentUser, MissingKeysAndValuesAreFileNotFound) {
  Registry& reg = CurrentUserRegistry();
  EXPECT_TRUE(notFound(reg.OpenKey(testKey_, kKeyAllAccess)));
  EXPECT_TRUE(notFound(reg.GetString(testKey_, "v")));
  EXPECT_TRUE(notFound(reg.GetBinary(testKey_, "v")));

  auto unopened = CurrentUserKey(testKey_, false);
  EXPECT_TRUE(notFound(unopened->GetString("", "v")));
  EXPECT_TRUE(notFound(unopened->SetString("v", "x")));
  EXPECT_TRUE(notFound(unopened->EnumValue(0)));

  auto key = CurrentUserKey(testKey_, true);
  EXPECT_TRUE(notFound(key->GetString("", "v")));
  EXPECT_TRUE(notFound(key->GetString("sub", "v")));
  EXPECT_TRUE(notFound(key->GetDWord("v")));
  EXPECT_TRUE(notFound(key->GetBinary("v")));
  EXPECT_TRUE(notFound(key->DeleteValue("v")));
  EXPECT_TRUE(notFound(key->DeleteTree("sub")));
}

TEST_F(CurrentUser, ValuesAndSubkeysRoundTrip) {
  auto key = CurrentUserKey(testKey_, true);
  ASSERT_TRUE(key->SetString("text", "Zelvo \xe2\x82\xac"));
  ASSERT_TRUE(key->SetDWord("number", 7));
  ASSERT_TRUE(key->SetBinary("data", {0x30, 0x00, 0xFF}));
  EXPECT_EQ(key->GetString("", "text").value_or("?"), "Zelvo \xe2\x82\xac");
  EXPECT_EQ(key->GetDWord("number").value_or(0), 7u);
  EXPECT_EQ(key->GetBinary("data").value_or(std::vector<uint8_t>{}), (std::vector<uint8_t>{0x30, 0x00, 0xFF}));
  EXPECT_FALSE(key->GetDWord("text")) << "a string read as a DWORD";
  EXPECT_EQ(CurrentUserRegistry().GetString(testKey_, "text").value_or("?"), "Zelvo \xe2\x82\xac");

  auto first = key->EnumValue(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->name.empty());
  EXPECT_EQ(key->EnumValue(3).value_or(RegistryKey::ValueInfo{"?"}).name, "") << "past the last value";
  ASSERT_TRUE(key->DeleteValue("data"));
  EXPECT_TRUE(notFound(key->GetBinary("data")));

  auto sub = key->CreateSubKey("sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*sub)->SetString("v", "in sub"));
  ASSERT_TRUE((*sub)->Close());
  EXPECT_FALSE((*sub)->SetString("v", "closed")) << "a closed key wrote";
  EXPECT_EQ(key->EnumSubKey(0).value_or("?"), "sub");
  EXPECT_EQ(key->EnumSubKey(1).value_or("?"), "");
  auto inSub = key->GetString("sub", "v");
  EXPECT_EQ(inSub.value_or(inSub ? "" : inSub.error().Message()), "in sub");
  auto deleted = key->DeleteTree("sub");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(key->EnumSubKey(0).value_or("?"), "");
}

}  // namespace
}  // namespace zelvo::winagent
