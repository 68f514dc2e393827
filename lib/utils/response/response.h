#pragma once
// The services' token and error bodies, and the writer of JSON replies.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/json/json.h"
#include "lib/utils/json/render.h"
#include "lib/utils/logging/logging.h"

namespace zelvo::response {

// Reply of the token grant and of the token refresh.
struct AccessTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds
  std::string RefreshToken;
  std::string Scope;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("access_token", s.AccessToken);
    v("token_type", s.TokenType);
    v("expires_in", s.ExpiresIn, json::kOmitEmpty);
    v("refresh_token", s.RefreshToken, json::kOmitEmpty);
    v("scope", s.Scope, json::kOmitEmpty);
  }
  // Log form without the tokens.
  std::string String() const;
  bool operator==(const AccessTokenResponse&) const = default;
};

// Holds an error code.
using ApiErrorCode = std::string;

struct ErrorDetail {
  ApiErrorCode ErrorCode;
  std::string Property;
  std::string ErrorMessage;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("error_code", s.ErrorCode);
    v("property", s.Property, json::kOmitEmpty);
    v("error_message", s.ErrorMessage, json::kOmitEmpty);
  }
  bool operator==(const ErrorDetail&) const = default;
};

// The services' JSON error body.
struct ErrorResponseMessage {
  ApiErrorCode ErrorCode;
  std::string ErrorMessage;
  std::string Property;
  std::vector<ErrorDetail> Details;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("error_code", s.ErrorCode);
    v("error_message", s.ErrorMessage, json::kOmitEmpty);
    v("property", s.Property, json::kOmitEmpty);
    v("details", s.Details, json::kOmitEmpty);
  }
  bool operator==(const ErrorResponseMessage&) const = default;
};

// Where a reply goes: the HTTP server's side of one request.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sets a header, replacing any value it had.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteStatus(int code) = 0;
  virtual Status Write(std::string_view body) = 0;
};

// When 1, the fallback error reply carries the encoding error's text. 0 from start.
extern std::atomic<int> ErrorDetailLevel;

// Writes head and (when given) body; a failed body write is ignored.
void respond(ReplyWriter& w, int code, const std::string* body);

// The fallback of Respond for a value that cannot be encoded: status 500.
void respondEncodeFailure(ReplyWriter& w, const Error& err);

// Answers with no body.
inline void Respond(ReplyWriter& w, int code) { respond(w, code, nullptr); }

// Answers with `value` as compact JSON; a value that cannot be encoded is
// logged and answered with status 500 and a "GENERAL_ERROR" body.
template <typename T>
void Respond(ReplyWriter& w, int code, const T* value) {
  if (value == nullptr) {
    respond(w, code, nullptr);
    return;
  }
  auto body = json::Encode(*value);
  if (body) {
    respond(w, code, &*body);
    return;
  }
  logging::Errorf("Failed to marshal response %v", json::Render(*value));
  respondEncodeFailure(w, body.error());
}

}  // namespace zelvo::response
