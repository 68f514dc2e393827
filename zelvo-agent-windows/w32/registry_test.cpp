/*
 * Exercises the registry wrappers against a scratch key. The tests cover string length limits,
 * Unicode text, binary values around the read buffer size, type mismatches, missing entries,
 * enumeration and deletion. TearDown runs even after a failed assertion, so each test leaves
 * nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/format.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {
namespace {

// A scratch key below HKCU of this process alone, removed with all it holds.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is formatted once and used again in TearDown to delete the tree.
    path_ = Format("Software\\ZelvoBindingsTest-%d", static_cast<int>(::GetCurrentProcessId()));
    auto key = RegCreateKeyEx(HKEY_CURRENT_USER, path_, 0, "", 0, KEY_ALL_ACCESS, nullptr, nullptr);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    key_ = *key;
  }
  void TearDown() override {
    // key_ stays null when creation failed in SetUp, so there is nothing to close.
    if (key_ != nullptr) {
      EXPECT_TRUE(w32::RegCloseKey(key_).has_value());
    }
    EXPECT_TRUE(RegDeleteTreeW(HKEY_CURRENT_USER, path_).has_value());
  }

  std::string path_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryTest, StringValueUpTo511Characters) {
  const std::string fits(511, 'x');
  // 512 characters plus the NUL need 1026 bytes, two more than the read buffer. The write
  // succeeds, but the read fails with ERROR_MORE_DATA, 0xea.
  const std::string tooLong(512, 'y');
  ASSERT_TRUE(RegSetValueString(key_, "fits", fits).has_value());
  ASSERT_TRUE(RegSetValueString(key_, "long", tooLong).has_value());

  auto got = RegGetValueString(key_, "", "fits");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, fits);

  auto failed = RegGetValueString(key_, "", "long");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), ErrorToString(ERROR_MORE_DATA) + " (0xea)");
}

TEST_F(RegistryTest, StringValuesKeepTheirText) {
  const std::string text = "caf\xc3\xa9 \xf0\x9f\x94\x91";
  ASSERT_TRUE(RegSetValueString(key_, "text", text).has_value());
  auto sub = RegOpenKeyExW(HKEY_CURRENT_USER, path_, 0, KEY_READ);
  ASSERT_TRUE(sub.has_value());
  // The read goes through HKEY_CURRENT_USER and the path, so the subkey argument is converted and
  // used, not only the open key.
  auto got = RegGetValueString(HKEY_CURRENT_USER, path_, "text");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, text);
  EXPECT_TRUE(w32::RegCloseKey(*sub).has_value());

  // A NUL inside the text makes the write fail, so nothing named "nul" is stored.
  auto nul = RegSetValueString(key_, "nul", std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(RegGetValueString(key_, "", "nul").has_value());
}

TEST_F(RegistryTest, BinaryValuesReadBackWhole) {
  // 900 fits the first buffer, 1024 fills it exactly, 1025 and 3000 take the growth path, and 0
  // reads back empty.
  for (size_t size : {size_t{0}, size_t{900}, size_t{1024}, size_t{1025}, size_t{3000}}) {
    std::vector<uint8_t> data(size);
    // A varying pattern, so a truncated or shifted read would not compare equal.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string name = Format("bin%d", static_cast<int>(size));
    ASSERT_TRUE(RegSetValueData(key_, name, data).has_value());
    auto got = RegGetValueData(key_, "", name);
    ASSERT_TRUE(got.has_value()) << size << ": " << got.error().Message();
    EXPECT_EQ(*got, data) << size;
  }
}

TEST_F(RegistryTest, WrongTypeAndMissingValues) {
  ASSERT_TRUE(RegSetValueDWord(key_, "number", 0x12345678).has_value());
  auto number = RegGetValueDWord(key_, "", "number");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, 0x12345678u);

  // A DWORD read as a string fails, but with a type error rather than ErrFileNotFound.
  auto asString = RegGetValueString(key_, "", "number");
  ASSERT_FALSE(asString.has_value());
  EXPECT_FALSE(asString.error().Is(ErrFileNotFound()));

  auto missing = RegGetValueString(key_, "", "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrFileNotFound());
  auto missingKey = RegOpenKeyExW(key_, "no such key", 0, KEY_READ);
  ASSERT_FALSE(missingKey.has_value());
  EXPECT_EQ(missingKey.error(), ErrFileNotFound());
  EXPECT_EQ(RegGetValueDWord(key_, "", "absent").error(), ErrFileNotFound());
  EXPECT_EQ(RegGetValueData(key_, "", "absent").error(), ErrFileNotFound());
}

TEST_F(RegistryTest, EnumerationEndsWithEmptyName) {
  ASSERT_TRUE(RegSetValueDWord(key_, "a", 1).has_value());
  ASSERT_TRUE(RegSetValueString(key_, "b", "x").has_value());
  auto child = RegCreateKeyEx(key_, "child", 0, "", 0, KEY_ALL_ACCESS, nullptr, nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(w32::RegCloseKey(*child).has_value());

  std::vector<std::pair<std::string, DWORD>> values;
  for (DWORD i = 0;; ++i) {
    auto v = RegEnumValueW(key_, i);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    if (v->name.empty()) {
      EXPECT_EQ(v->type, 0u);
      break;
    }
    values.emplace_back(v->name, v->type);
    // Guards against a loop that never reaches the empty name.
    ASSERT_LT(i, 10u);
  }
  // Enumeration order is not relied on, so the pairs are sorted first.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::pair<std::string, DWORD>>{{"a", REG_DWORD}, {"b", REG_SZ}}));

  auto first = RegEnumKeyExW(key_, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "child");
  auto end = RegEnumKeyExW(key_, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "");
}

TEST_F(RegistryTest, DeleteValueAndTree) {
  ASSERT_TRUE(RegSetValueString(key_, "", "default").has_value());
  ASSERT_TRUE(RegSetValueString(key_, "named", "v").has_value());
  EXPECT_TRUE(RegDeleteValue(key_, "named").has_value());
  EXPECT_EQ(RegGetValueString(key_, "", "named").error(), ErrFileNotFound());
  // The empty name reaches the API as nullptr and deletes the default value set above.
  EXPECT_TRUE(RegDeleteValue(key_, "").has_value());
  EXPECT_EQ(RegGetValueString(key_, "", "").error(), ErrFileNotFound());
  // Deleting a value a second time fails with the shared not-found error.
  EXPECT_EQ(RegDeleteValue(key_, "named").error(), ErrFileNotFound());

  auto deep = RegCreateKeyEx(key_, "x\\y\\z", 0, "", 0, KEY_ALL_ACCESS, nullptr, nullptr);
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(w32::RegCloseKey(*deep).has_value());
  // Removes x together with its nested y and z in one call.
  EXPECT_TRUE(RegDeleteTreeW(key_, "x").has_value());
  EXPECT_EQ(RegOpenKeyExW(key_, "x", 0, KEY_READ).error(), ErrFileNotFound());
}

}  // namespace
}  // namespace zelvo::w32
