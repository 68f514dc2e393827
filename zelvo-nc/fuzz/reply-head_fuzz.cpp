// Feeds outside bytes to zelvo-nc's reading of the CONNECT reply: the head
// through the read buffer, then the body as the head delimits it. The bytes
// are what the proxy sent, read from a memory file. The reader never takes a
// line longer than its buffer nor a head longer than its bound, and refusal
// texts carry no control character.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelvo-nc/nc.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = ::memfd_create("reply", MFD_CLOEXEC);
  Check(fd >= 0 && sink >= 0);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  Check(::lseek(fd, 0, SEEK_SET) == 0);
  zelvo::nc::BufferedReader in(fd);
  auto head = zelvo::nc::ReadResponseHead(in);
  Check(in.LineBytes() <= zelvo::nc::kMaxHeadBytes + zelvo::nc::kReadBufferBytes);
  if (!head) {
    Check(!hasControl(head.error().Message()));
  } else {
    Check(head->status >= 0 && head->status <= 999);
    if (head->status == 200) {
      Check(in.TakeBuffered().size() <= zelvo::nc::kReadBufferBytes);
    } else {
      std::string body;
      (void)zelvo::nc::ReadBody(in, *head, body);
      Check(body.size() <= zelvo::nc::kMaxBodyBytes);
    }
  }
  ::close(fd);
  return 0;
}
