/*
 * Checks the JSON form of the login records and that their log renderings keep secrets out. The
 * first test round-trips requests, where empty kOmitEmpty fields vanish, then decodes a full reply
 * and re-encodes it to the same bytes. The second puts a marker into each secret field and
 * searches each rendering for it.
 */
#include "auth/model/model.h"

#include <gtest/gtest.h>

#include "lib/utils/json/render.h"

namespace zelvo::auth::model {
namespace {

TEST(AuthModelTest, LoginRecords) {
  struct Case {
    LoginRequest req;
    const char* want;
  };
  const Case cases[] = {
      {{"", "", "tok", "123456"}, R"({"token":"tok","challenge_response":"123456"})"},
      {{"alice", "pw", "tok", ""}, R"({"username":"alice","password":"pw","token":"tok"})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    // Decoding the expected text must give back the same record, so each case checks both
    // directions.
    EXPECT_EQ(json::Encode(c.req).value(), c.want);
    EXPECT_EQ(json::Decode<LoginRequest>(c.want).value(), c.req);
  }

  const std::string reply =
      R"({"redirect_uri":"https://x/cb","code":"c","state":"s","token":"t2",)"
      R"("mfa":{"instruction":"Enter code","challenge":"Code:","echo":false},"password_change_required":true})";
  auto r = json::Decode<LoginResponse>(reply);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->MFAChallenge.has_value());
  EXPECT_EQ(r->MFAChallenge->Challenge, "Code:");
  EXPECT_EQ(json::Encode(*r).value(), reply);
  EXPECT_EQ(json::Encode(LoginResponse{}).value(), "{}");
  // Only the instruction is omitted when empty, so an empty challenge still writes its challenge
  // and echo keys.
  EXPECT_EQ(json::Encode(MFAChallenge{}).value(), R"({"challenge":"","echo":false})");
  EXPECT_FALSE(json::Decode<LoginResponse>(R"({"mfa":null,"token":"t"})").value().MFAChallenge.has_value());
  // A string where a bool is expected fails the whole decode, not just that field.
  EXPECT_FALSE(json::Decode<LoginResponse>(R"({"mfa":{"echo":"no"}})").has_value());
}

TEST(AuthModelTest, RenderingsNeverShowSecrets) {
  const std::string marker = "MARKER-5ecret";
  const LoginRequest req{"alice", marker, marker, marker};
  LoginResponse resp;
  resp.Code = marker;
  resp.Token = marker;
  resp.State = "s";
  resp.MFAChallenge.emplace().Challenge = "Code:";
  const std::string renderings[] = {json::Render(req), json::Render(resp),
                                    json::Render(std::vector<LoginRequest>{req})};
  // The vector rendering is searched as well, so element renderings must hide the marker too.
  for (const auto& r : renderings) EXPECT_EQ(r.find("MARKER"), std::string::npos) << r;
  EXPECT_EQ(json::Render(req), "username: 'alice' challenge_response: true");
  EXPECT_EQ(json::Render(resp), "redirect_uri: '' state: 's' mfa: true password_change_required: false");
}

}  // namespace
}  // namespace zelvo::auth::model
