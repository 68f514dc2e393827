// A stand-in single-sign-on program for the tests. ZELVO_SSO_PROBE picks
// what it does:
//   report (default)  print its arguments, standard input's state, where its
//                     descriptors point, and its signal mask and ignored set
//   token             print ZELVO_SSO_TOKEN as it is
//   exit              end with the status in ZELVO_SSO_EXIT
//   flood             print 1 MiB
//   signal            end by SIGTERM
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

static std::string linkOf(int fd) {
  char buf[512];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

static std::string statusLine(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return std::string(key) + "?";
}

int main(int argc, char** argv) {
  const char* mode = std::getenv("ZELVO_SSO_PROBE");
  std::string m = mode ? mode : "report";
  if (m == "token") {
    const char* t = std::getenv("ZELVO_SSO_TOKEN");
    std::fputs(t ? t : "", stdout);
    return 0;
  }
  if (m == "exit") {
    const char* s = std::getenv("ZELVO_SSO_EXIT");
    return s ? std::atoi(s) : 1;
  }
  if (m == "signal") {
    raise(SIGTERM);
    return 0;
  }
  if (m == "flood") {
    std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 16; i++) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; i++) std::printf("argv[%d]=%s\n", i, argv[i]);
  char c;
  ssize_t n = read(0, &c, 1);
  std::printf("stdin=%s\n", n == 0 ? "eof" : n > 0 ? "data" : "error");
  DIR* d = opendir("/proc/self/fd");
  std::string fds;
  if (d) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      fds += " " + std::to_string(fd) + ":" + linkOf(fd);
    }
    closedir(d);
  }
  std::printf("fds=%s\n", fds.c_str());
  std::printf("%s\n%s\n", statusLine("SigBlk:").c_str(), statusLine("SigIgn:").c_str());
  return 0;
}
