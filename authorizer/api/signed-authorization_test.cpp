/*
 * Checks the fixed field order and byte layout that SignedAuthorization::serialize produces, by
 * comparing lowercase hex against hand-built vectors. Per the vectors, created is 8 bytes
 * big-endian, uid is its low 4 bytes, and each text is a 4-byte big-endian length followed by its
 * bytes. An empty ",omitempty" field is left out, and Signature is never written. Addresses is one
 * length-prefixed block of length-prefixed entries.
 */
#include "authorizer/api/signed-authorization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::api {
namespace {

// Two lowercase digits per byte, high nibble first, so 0x3e becomes "3e" and the output is twice
// the input length.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The order is plain string order on the whole tag text, ",omitempty" included, so "uid" lands
// between "token,omitempty" and "username,omitempty".
TEST(SignedAuthorizationTest, CanonicalOrderFollowsTagText) {
  SignedAuthorization s;
  std::vector<std::string> names;
  for (const auto& e : SignElements(s)) names.emplace_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"addresses,omitempty", "created", "hostname,omitempty",
                                             "serviceToken,omitempty", "signerId,omitempty", "targetHostname,omitempty",
                                             "targetUsername,omitempty", "token,omitempty", "uid", "username,omitempty",
                                             "usernameSource,omitempty", "usernameSourceId,omitempty"}));
}

TEST(SignedAuthorizationTest, SerialisationVectors) {
  struct Case {
    const char* name;
    SignedAuthorization s;
    std::string want;
  };
  SignedAuthorization base;
  base.UID = -1;
  base.Created = 1000;
  base.SignerID = "s";
  base.Username = "u";

  // The block "0000000b" gives 11 bytes, which is (4+1) for "a" plus (4+2) for "bc". It comes
  // before created because "addresses" sorts first.
  SignedAuthorization with_addresses = base;
  with_addresses.Addresses = {"a", "bc"};

  // With no username, that field is dropped. "00000004" is the length of "gw-1", and uid -1 is
  // written as ffffffff.
  SignedAuthorization health;
  health.UID = -1;
  health.Created = 0x0102030405060708;
  health.SignerID = "gw-1";

  // Signature is set here but never shows up in the expected bytes, because it is not among
  // SignElements' names.
  SignedAuthorization every;
  every.UID = 0x1'0000'0007;  // only the low 32 bits count
  every.Created = 1;
  every.Username = "U";
  every.UsernameSource = "S";
  every.UsernameSourceID = "I";
  every.Hostname = "H";
  every.TargetUsername = "TU";
  every.TargetHostname = "TH";
  every.SignerID = "G";
  every.Signature = "ignored";
  every.Token = "T";
  every.ServiceToken = "ST";

  // For an empty statement, created and uid are still written as zeros because their tags have no
  // omitempty, which gives 12 bytes.
  const Case cases[] = {
      {"two texts", base,
       "00000000000003e8"
       "0000000173"
       "ffffffff"
       "0000000175"},
      {"addresses before created", with_addresses,
       "0000000b"
       "0000000161"
       "000000026263"
       "00000000000003e8"
       "0000000173"
       "ffffffff"
       "0000000175"},
      {"health check", health,
       "0102030405060708"
       "00000004"
       "67772d31"
       "ffffffff"},
      {"empty statement", SignedAuthorization{},
       "0000000000000000"
       "00000000"},
      {"every field", every,
       "0000000000000001"  // created
       "0000000148"        // hostname
       "000000025354"      // serviceToken
       "0000000147"        // signerId
       "000000025448"      // targetHostname
       "000000025455"      // targetUsername
       "0000000154"        // token
       "00000007"          // uid
       "0000000155"        // username
       "0000000153"        // usernameSource
       "0000000149"},      // usernameSourceId
  };
  for (const auto& c : cases) {
    auto got = c.s.serialize();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(hex(*got), c.want) << c.name;
  }
  // The 22 bytes are 8 for created, 4+1 for signerId "s", 4 for uid and 4+1 for username "u".
  EXPECT_EQ(base.serialize()->size(), 22u);
}

}  // namespace
}  // namespace zelvo::api
