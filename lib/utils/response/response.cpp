/*
 * Holds the 500 fallback reply and the log text of a token reply. Every JSON reply passes through
 * respond, which sets Content-Type before writing the status.
 */
#include "lib/utils/response/response.h"

namespace zelvo::response {

std::atomic<int> ErrorDetailLevel{0};

std::string AccessTokenResponse::String() const {
  return Format("token_type: '%s' expires_in: %d scope: '%s'", TokenType, ExpiresIn, Scope);
}

// The header is set before WriteStatus; the Status returned by Write is discarded.
void respond(ReplyWriter& w, int code, const std::string* body) {
  w.SetHeader("Content-Type", "application/json; charset=UTF-8");
  w.WriteStatus(code);
  if (body != nullptr) (void)w.Write(*body);
}

void respondEncodeFailure(ReplyWriter& w, const Error& err) {
  ErrorResponseMessage msg;
  msg.ErrorCode = "GENERAL_ERROR";
  // Only level 1 exposes the error text; otherwise ErrorMessage stays empty and kOmitEmpty drops
  // it.
  if (ErrorDetailLevel.load() == 1) msg.ErrorMessage = err.Message();
  auto body = json::Encode(msg);
  if (!body) {
    logging::Errorf("Failed to marshal error %v", json::Render(msg));
    respond(w, 500, nullptr);
    return;
  }
  respond(w, 500, &*body);
}

}  // namespace zelvo::response
