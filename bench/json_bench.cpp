// Decoding cost of hostile server replies, one case a run, so peak memory can
// be read per case (/usr/bin/time -v):
//   zelvo_json_bench user        66 MB current-user reply, mostly values no field names
//   zelvo_json_bench deep        8 MB reply nested 999 deep before its raw settings
//   zelvo_json_bench deep-noraw  the same without the settings
// Prints the body size and the decode time.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/utils/json/json.h"
#include "lib/utils/model/user/user.h"

namespace {

std::string UserBody() {
  std::string body = R"({"id":"u-1","principal":"alice","roles":[{"id":"r1","name":"dev","permit_agent":true}],)";
  body += R"("audit":[)";
  constexpr size_t kSize = 66'000'000;
  for (size_t n = 0; body.size() < kSize; ++n) {
    if (n > 0) body += ',';
    body += R"({"a":1,"b":2,"c":"x","d":true,"e":null,"f":[1,2],"g":{"h":0}})";
  }
  body += R"(],"settings":{"theme":"dark","n":[1,2,3]},"email":"alice@example.com"})";
  return body;
}

std::string DeepBody(bool raw) {
  constexpr int kDepth = 999;
  std::string body = R"({"principal":"alice","x":)";
  body.append(kDepth - 1, '[');
  body += '"';
  body.append(8'000'000, 'p');
  body += '"';
  body.append(kDepth - 1, ']');
  if (raw) body += R"(,"settings":{"theme":"dark"})";
  body += '}';
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "user";
  std::string body;
  if (mode == "user") {
    body = UserBody();
  } else if (mode == "deep" || mode == "deep-noraw") {
    body = DeepBody(mode == "deep");
  } else {
    std::fprintf(stderr, "usage: %s user|deep|deep-noraw\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto user = zelvo::json::Decode<zelvo::model::user::User>(body);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!user) {
    std::fprintf(stderr, "decode failed: %s\n", user.error().Message().c_str());
    return 1;
  }
  std::printf("%s: body %zu bytes, decoded in %.3f s, principal %s, settings %zu bytes\n", std::string(mode).c_str(),
              body.size(), took.count(), user->Principal.c_str(), user->Settings.text.size());
  return 0;
}
