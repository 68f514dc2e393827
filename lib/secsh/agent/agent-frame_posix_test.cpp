// The descriptor stream over a real socket, which only Unix gives it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "lib/secsh/agent/agent-frame.h"

namespace zelvo::agent {
namespace {

// Frames written to a real socket in odd pieces come out whole, one after the
// other, with one buffer reused; the close then reads as end of stream.
TEST(ReadMessage, SocketStreamReusesBuffer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const Bytes wire = {0, 0, 0, 1, 11, 0, 0, 0, 3, 13, 0xaa, 0xbb, 0, 0, 0, 0};
  ASSERT_EQ(write(sv[1], wire.data(), 7), 7);
  ASSERT_EQ(write(sv[1], wire.data() + 7, wire.size() - 7), static_cast<ssize_t>(wire.size() - 7));
  close(sv[1]);
  FdStream in(sv[0]);
  std::vector<uint8_t> buf(10240);
  std::vector<Bytes> bodies;
  for (;;) {
    auto r = ReadMessage(buf, in);
    if (!r) {
      EXPECT_TRUE(r.error() == ErrEOF()) << r.error().Message();
      break;
    }
    bodies.emplace_back(r->Rest().begin(), r->Rest().end());
  }
  close(sv[0]);
  EXPECT_EQ(bodies, (std::vector<Bytes>{{11}, {13, 0xaa, 0xbb}, {}}));
}

}  // namespace
}  // namespace zelvo::agent
