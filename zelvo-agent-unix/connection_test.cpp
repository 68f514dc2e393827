/*
 * Tests the helpers that need no agent or server: the login notice chosen by error identity, the
 * split at the first colon, and the reload check that peeks without reading.
 */
#include "zelvo-agent-unix/connection.h"

#include <gtest/gtest.h>

#include "authorizer/api/errors.h"

namespace zelvo::daemon {
namespace {

TEST(LoginErrorNotice, PicksTheBoxByTheErrorsIdentity) {
  const std::string frame = "**************************************************\n";
  const std::string tail =
      "\n"
      "  to Zelvo using the zelvo-agent-ctl command, or\n"
      "  continue by entering the SSH target server\n"
      "  credentials.\n" +
      frame + "\n";
  // A wrapped ErrAccessTokenExpired still selects the expired notice, which shows the match works
  // through the wrapping error.
  EXPECT_EQ(loginErrorNotice(api::ErrNoAccessToken()),
            "\n" + frame + "  Unable to get identities from Zelvo CA because\n  you are not logged in.\n" +
                "\n  You can either abort the connection and login" + tail);
  EXPECT_EQ(loginErrorNotice(Error("while asking", api::ErrAccessTokenExpired())),
            "\n" + frame + "  Unable to get identities from Zelvo CA because\n  your login session has expired.\n" +
                "\n  You can either abort the connection and re-login" + tail);
  // Same text, other identity: the third notice.
  EXPECT_EQ(loginErrorNotice(Error("No access token available")),
            frame + "  Unable to verify Zelvo login session status\n" + frame);
}

TEST(SplitCredentials, CutsAtTheFirstColonOnly) {
  EXPECT_EQ(splitCredentials("bob:pa:ss"), (std::pair<std::string, std::string>{"bob", "pa:ss"}));
  EXPECT_EQ(splitCredentials(":"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(splitCredentials("nocolon"), std::nullopt);
}

TEST(IsUnixAgentMessage, PeeksAtTheTypeByte) {
  // The first body's type byte is the one the reload check expects, followed by four more bytes;
  // 11 stands for any other type, and the empty view covers an empty body.
  const Bytes reload = {192, 0, 0, 0, 0}, other = {11};
  secsh::Reader r(reload);
  EXPECT_TRUE(isUnixAgentMessage(r));
  // Position stays 0, so the check reads nothing from the reader.
  EXPECT_EQ(r.Position(), 0u);
  EXPECT_FALSE(isUnixAgentMessage(secsh::Reader(other)));
  EXPECT_FALSE(isUnixAgentMessage(secsh::Reader(ByteView())));
}

}  // namespace
}  // namespace zelvo::daemon
