/*
 * Tests the role records' JSON mapping, the built-in role checks, the token log form and the
 * checks for the AWS credentials file. Round trips compare encodings byte for byte, so fixtures
 * list keys in encoding order. Each candidate text in the last test is tried as a role name and,
 * in turn, as each of the three credential fields.
 */
#include "lib/utils/model/role/role.h"

#include <gtest/gtest.h>

namespace zelvo::model::role {
namespace {

TEST(RoleTest, RecordsRoundTripInKeyOrder) {
  const std::string role =
      R"({"id":"r1","name":"ops","explicit":true,"implicit":false,"system":false,"grant_type":"g",)"
      R"("grant_start":"s","grant_end":"e","floating_length":3600,"comment":"c","permissions":["p1","p2"],)"
      R"("principal_public_key_strings":["ssh-rsa AAA"],"permit_agent":true})";
  auto r = json::Decode<RoleObject>(role);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(json::Encode(*r).value(), role);
  // An empty role keeps id, the three flags and permissions, which have no omit-empty; the rest
  // are dropped.
  EXPECT_EQ(json::Encode(RoleObject{}).value(),
            R"({"id":"","explicit":false,"implicit":false,"system":false,"permissions":[]})");

  const std::string aws =
      R"({"count":2,"items":[{"id":"a","name":"Dev","arn":"arn:aws:iam::1:role/dev","description":"d"},{}]})";
  auto a = json::Decode<LinkedAWSRolesResponse>(aws);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Items.at(0).DisplayName, "Dev");
  EXPECT_EQ(json::Encode(*a).value(), aws);

  const std::string token = R"({"access_key_id":"AKIA","secret_access_key":"sk","session_token":"st",)"
                            R"("expires":"2026-12-16T07:30:00.5+01:00","descriptions":["x"]})";
  auto t = json::Decode<AWSTokenResponse>(token);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // 07:30 at +01:00 is 06:30 UTC, yet the encoding still writes the offset and fraction as they
  // came.
  EXPECT_EQ(t->Expires.unix_seconds, 1797402600);
  EXPECT_EQ(json::Encode(*t).value(), token);
  // A zero expiry is still written because expires has no omit-empty.
  EXPECT_EQ(json::Encode(AWSTokenResponse{}).value(), R"({"expires":"0001-01-01T00:00:00Z"})");
  // Only RFC 3339 text is taken: a space separator or a bare number fails, while null leaves the
  // time zero.
  EXPECT_FALSE(json::Decode<AWSTokenResponse>(R"({"expires":"2026-12-16 07:30:00"})").has_value());
  EXPECT_FALSE(json::Decode<AWSTokenResponse>(R"({"expires":1797402600})").has_value());
  EXPECT_TRUE(json::Decode<AWSTokenResponse>(R"({"expires":null})").value().Expires.IsZero());
}

TEST(RoleTest, BuiltInRolesMatchExactly) {
  struct Case {
    const char* name;
    bool system, user, admin;
  };
  const Case cases[] = {
      {"zelvo-user", true, true, false},  {"zelvo-user", false, false, false},  {"Zelvo-user", true, false, false},
      {"zelvo-admin", true, false, true}, {"zelvo-admin", false, false, false}, {"zelvo-admin ", true, false, false},
  };
  for (const auto& c : cases) {
    RoleObject r;
    r.Name = c.name;
    r.System = c.system;
    EXPECT_EQ(r.IsZelvoUser(), c.user) << c.name << c.system;
    EXPECT_EQ(r.IsZelvoAdmin(), c.admin) << c.name << c.system;
  }
  EXPECT_FALSE(json::Decode<RoleObject>(R"({"id":"r"})").value().PermitAgent);
}

TEST(RoleTest, TokenRendering) {
  AWSTokenResponse t;
  t.AccessKeyID = "AKIA";
  t.SecretAccessKey = "SECRET-MARKER";
  t.SessionToken = "SESSION-MARKER";
  t.Expires = misc::ParseRFC3339("2026-12-16T06:30:00.25Z").value();
  t.Descriptions = {"a", "b"};
  // The expiry prints in UTC with its fraction and the descriptions as a bracketed list; the
  // secret key and session token do not appear.
  EXPECT_EQ(t.String(), "access_key_id: 'AKIA' expires: '2026-12-16 06:30:00.25 +0000 UTC' descriptions: '[a b]'");
}

TEST(RoleTest, TextForTheCredentialsFileHoldsNoLineBreakOrControl) {
  const struct {
    std::string text;
    bool name, value;  // accepted as a role name, as a credential value
  } cases[] = {
      {"ASIAEXAMPLE+/=~!", true, true},
      {"", true, true},
      {"ops admin", true, false},
      {"R\xc3\xb4le", true, false},  // U+00F4: printable, not ASCII
      {"ops\ncredential_process", false, false},
      {"ops\r", false, false},
      {"\t", false, false},
      {std::string("a\0b", 3), false, false},
      {"ops\x7f", false, false},
      {"ops\xc2\x85", false, false},       // U+0085, next line
      {"ops\xc2\x9f", false, false},       // last C1
      {"ops\xc2\xa0", true, false},        // U+00A0 is no control
      {"ops\xe2\x80\xa8x", false, false},  // U+2028
      {"ops\xe2\x80\xa9", false, false},   // U+2029
      {"ops\xe2\x80\xaa", true, false},    // U+202A is not a line break
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(CheckAWSRoleName(tc.text).has_value(), tc.name);
    for (int field = 0; field < 3; field++) {
      AWSTokenResponse t;
      t.AccessKeyID = "AKID", t.SecretAccessKey = "SECRET", t.SessionToken = "TOKEN";
      (field == 0 ? t.AccessKeyID : field == 1 ? t.SecretAccessKey : t.SessionToken) = tc.text;
      auto st = CheckAWSTokenValues(t);
      EXPECT_EQ(st.has_value(), tc.value) << field;
      if (!st) {
        EXPECT_EQ(st.error().Message().find(tc.text), std::string::npos);  // no secret in the text
      }
    }
  }
  // The role name is quoted in its own message, with the newline escaped.
  EXPECT_EQ(CheckAWSRoleName("ops\nx").error().Message(), "AWS role name \"ops\\nx\" holds a control character");
  AWSTokenResponse blank;
  blank.SessionToken = "TO KEN";
  EXPECT_EQ(CheckAWSTokenValues(blank).error().Message(),
            "AWS session token holds a blank or a character outside printable ASCII");
}

}  // namespace
}  // namespace zelvo::model::role
