/*
 * Tests the JSON reply helpers against RecordingWriter, which keeps the headers, the last status,
 * the number of Write calls and the joined body. The cases cover header replacement and a reply
 * with no body, and the escaping of '<' and '>'. They also cover the 500 fallback for a NaN value
 * at both ErrorDetailLevel settings, and the round trip of both body types with their kOmitEmpty
 * fields.
 */
#include "lib/utils/response/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace zelvo::response {
namespace {

struct RecordingWriter : ReplyWriter {
  std::map<std::string, std::string> headers;
  int status = 0;
  int writes = 0;
  std::string body;
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteStatus(int code) override { status = code; }
  Status Write(std::string_view b) override {
    ++writes;
    body += b;
    return {};
  }
};

// A double field lets a NaN value make encoding fail.
struct Reading {
  std::string Name;
  double Value = 0;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("name", s.Name);
    v("value", s.Value);
  }
};

TEST(ResponseTest, RespondWritesHeadAndOneBody) {
  RecordingWriter w;
  // The preset value checks that SetHeader replaces rather than keeps it.
  w.headers["Content-Type"] = "text/plain";
  Respond(w, 204);
  EXPECT_EQ(w.headers["Content-Type"], "application/json; charset=UTF-8");
  EXPECT_EQ(w.status, 204);
  // No value pointer, so Write is never called.
  EXPECT_EQ(w.writes, 0);

  RecordingWriter v;
  const Reading r{"<t>", 2.5};
  Respond(v, 200, &r);
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.writes, 1);
  EXPECT_EQ(v.body, R"({"name":"\u003ct\u003e","value":2.5})");
}

TEST(ResponseTest, ValueThatCannotBeEncodedAnswers500) {
  RecordingWriter w;
  const Reading r{"temp", std::nan("")};
  testing::internal::CaptureStderr();
  Respond(w, 200, &r);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error_code":"GENERAL_ERROR"})");
  // Exactly one log line, from Respond's failed marshal; the fallback body encodes without a
  // second log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[ERROR] Failed to marshal response {temp NaN}"), std::string::npos) << log;

  // ErrorDetailLevel is global, so it is put back to 0 before the assertion to leave other tests
  // at the default.
  ErrorDetailLevel = 1;
  RecordingWriter d;
  testing::internal::CaptureStderr();
  Respond(d, 200, &r);
  testing::internal::GetCapturedStderr();
  ErrorDetailLevel = 0;
  EXPECT_EQ(d.body, R"({"error_code":"GENERAL_ERROR","error_message":"json: unsupported value: NaN"})");
}

TEST(ResponseTest, BodiesRoundTrip) {
  const std::string err = R"({"error_code":"INVALID","error_message":"bad","property":"p",)"
                          R"("details":[{"error_code":"E1","property":"q","error_message":"m"},{"error_code":"E2"}]})";
  auto e = json::Decode<ErrorResponseMessage>(err);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(json::Encode(*e).value(), err);
  // error_code has no kOmitEmpty and stays even when empty; the other empty fields are dropped.
  EXPECT_EQ(json::Encode(ErrorResponseMessage{}).value(), R"({"error_code":""})");

  const std::string tok =
      R"({"access_token":"a","token_type":"Bearer","expires_in":300,"refresh_token":"r","scope":"s"})";
  auto t = json::Decode<AccessTokenResponse>(tok);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(json::Encode(*t).value(), tok);
  // A zero expires_in and empty refresh_token and scope are omitted.
  EXPECT_EQ(json::Encode(AccessTokenResponse{}).value(), R"({"access_token":"","token_type":""})");
  // A fractional or string expires_in is rejected for the int64_t field.
  EXPECT_FALSE(json::Decode<AccessTokenResponse>(R"({"expires_in":300.5})").has_value());
  EXPECT_FALSE(json::Decode<AccessTokenResponse>(R"({"expires_in":"300"})").has_value());
  // The MARK values would show if the rendered log form leaked either token.
  t->AccessToken = "MARK-access";
  t->RefreshToken = "MARK-refresh";
  EXPECT_EQ(json::Render(*t), "token_type: 'Bearer' expires_in: 300 scope: 's'");
}

}  // namespace
}  // namespace zelvo::response
