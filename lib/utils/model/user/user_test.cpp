/*
 * Tests the User record's JSON round trip, its log form and that no rendering shows a secret.
 * kUser fills each key once in encoding order, so the encoding can be compared byte for byte. The
 * secrets test gathers renderings of User, AWS token and host records into one list and searches
 * each for a marker that Encode must still write.
 */
#include "lib/utils/model/user/user.h"

#include <gtest/gtest.h>

#include "lib/utils/json/render.h"
#include "lib/utils/model/host/host.h"

namespace zelvo::model::user {
namespace {

const char kUser[] =
    R"({"id":"u1","source_user_id":"su","created":"c","updated":"u","author":"a","updatedby":"b",)"
    R"("principal":"alice","source":"ad","source_type":"ldap","comment":"cm","tags":["t1","t2"],)"
    R"("roles":[{"id":"r1","name":"ops","explicit":true,"implicit":false,"system":false,"permissions":[],)"
    R"("permit_agent":true}],"permissions":["p"],"first_name":"Alice","full_name":"Alice A","job_title":"j",)"
    R"("company":"co","department":"d","email":"a@example.com","telephone":"1","distinguished_name":"CN=a",)"
    R"("locale":"en","samaccountname":"alice","windows_account":"w","unix_account":"x","password":"pw",)"
    R"("mfa":{"status":"enabled","seed":{"seed_string":"S","seed_qr_code":"Q"}},)"
    R"("settings":{"theme":"dark","n":[1,2]},"external_id":"ext","RefreshTimestamp":"rt"})";

TEST(UserTest, RoundTripsInKeyOrder) {
  auto u = json::Decode<User>(kUser);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->Settings.text, R"({"theme":"dark","n":[1,2]})");
  EXPECT_EQ(u->MFA.MFASeed.Seed_string, "S");
  EXPECT_EQ(json::Encode(*u).value(), kUser);
  // Empty: the lists without omission, the MFA record and RefreshTimestamp stay.
  EXPECT_EQ(json::Encode(User{}).value(), R"({"roles":[],"permissions":[],"mfa":{"seed":{}},"RefreshTimestamp":""})");
  // The lower-case refreshtimestamp key still fills RefreshTimestamp.
  auto bare = json::Decode<User>(R"({"principal":"bob","refreshtimestamp":"r"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Roles.empty());
  EXPECT_EQ(bare->RefreshTimestamp, "r");
  // A quoted bool deep inside a role fails the whole User decode.
  EXPECT_FALSE(json::Decode<User>(R"({"roles":[{"id":"r","permit_agent":"true"}]})").has_value());
  // The settings are held and shown as they came, and written compact.
  auto spaced = json::Decode<User>(R"({"settings": {"theme": "dark"} })");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_NE(spaced->String().find(R"(settings: '{"theme": "dark"}')"), std::string::npos) << spaced->String();
  EXPECT_NE(json::Encode(*spaced).value().find(R"("settings":{"theme":"dark"})"), std::string::npos);
}

TEST(UserTest, Rendering) {
  User u;
  u.ID = "u1";
  u.Author = "a";
  u.UpdatedBy = "b";
  u.Principal = "alice";
  u.Tags = {"t"};
  auto& r = u.Roles.emplace_back();
  r.ID = "r1";
  r.Name = "ops";
  r.FloatingLength = 5;
  r.PermitAgent = true;
  u.MFA.Status = "enabled";
  u.Settings.text = R"({"x":1})";
  u.RefreshTimestamp = "rt";
  // Each role field prints in order, and empty strings leave gaps. The three empty grant fields
  // put four spaces between false and 5, and the empty comment leaves two between 5 and [].
  EXPECT_EQ(u.String(),
            "id: 'u1' source_user_id: '' created: '' updated: '' updated_by: 'b' author: 'a' principal: 'alice' "
            "source: '' source_type: '' comment: '' tags: '[t]' "
            "roles: '[{r1 ops false false false    5  [] [] true}]' permissions: '[]' first_name: '' "
            "full_name: '' job_title: '' company: '' department: '' email: '' telephone: '' "
            "distinguished_name: '' locale: '' samaccountname: '' windows_account: '' unix_account: '' "
            "mfa: 'enabled' settings: '{\"x\":1}' external_id: '' refresh_timestamp: 'rt'");
}

TEST(UserTest, RenderingsNeverShowSecrets) {
  const std::string marker = "MARKER-5ecret";
  User u;
  u.Principal = "alice";
  u.Password = marker;
  u.MFA.Status = "enabled";
  u.MFA.MFASeed = {marker, marker};
  role::AWSTokenResponse t;
  t.AccessKeyID = "AKIA";
  t.SecretAccessKey = marker;
  t.SessionToken = marker;
  host::HostPrincipalsObject p;
  p.Principal = "root";
  p.Passphrase = marker;
  host::HostObject h;
  h.Principals = {p};
  const std::string renderings[] = {
      u.String(), json::Render(u), json::Render(u.MFA), json::Render(std::vector<User>{u}), t.String(), json::Render(t),
      p.String(), json::Render(p), json::Render(h),
  };
  // Every rendering is searched for MARKER. The check after the loop makes sure Encode still
  // carries the marker, so hiding happens only in the log forms.
  for (const auto& r : renderings) EXPECT_EQ(r.find("MARKER"), std::string::npos) << r;
  // The secrets still reach the JSON the server asked for.
  EXPECT_NE(json::Encode(u).value().find(marker), std::string::npos);
}

}  // namespace
}  // namespace zelvo::model::user
