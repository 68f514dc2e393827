// Feeds outside bytes to the agent's frame reader and message handler, as a
// client connection would: after a selector byte the input is the byte stream, split into frames
// by ReadMessage and each body handed to ProcessMessage. Every reply must be
// one well-formed frame of a type the agent writes. No server is reached:
// the authorizer service's transport fails at once and the token provider
// never logs in.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/rsa_private_key.h"
#include "tests/support/fake_token.h"

namespace {

using namespace zelvo;

class NoNetwork final : public http::Client {
 public:
  Result<http::Response> Do(const http::Request&) const override { return Fail("connection refused"); }
};

// Logged out, with a login that always asks for a challenge that is always answered wrong.
std::shared_ptr<testing::FakeTokenProvider> neverLoggedIn() {
  auto provider = std::make_shared<testing::FakeTokenProvider>();
  provider->login_result = Fail(api::ErrChallengeResponseRequired());
  provider->challenge = api::LoginChallengeInfo{"i", "c", false};
  provider->response_result = Fail("Wrong answer");
  provider->status_result = Fail(api::ErrAccessTokenExpired());
  return provider;
}

class MemoryStream final : public agent::ByteStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return Fail(ErrEOF());
    const size_t n = std::min(buf.size(), size_ - pos_);
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct World {
  agent::AgentPtr agent;
  secsh::PrivateKeyPtr key;
  api::AuthorizerPtr oauth;
};

World& world() {
  static World w = [] {
    diag::SetDiscard(true);
    World v;
    auto k = secsh::GenerateRsaKey(1024, "", "", "fuzz");
    if (!k) std::abort();
    v.key = std::make_shared<secsh::RsaPrivateKey>(std::move(*k));
    auto client = api::NewClient("https://127.0.0.1:1/api/authorizer/v1", std::make_shared<NoNetwork>(), nullptr);
    if (!client) std::abort();
    v.agent = agent::NewAgent(*client, v.key, nullptr, "12.1");
    v.agent->IdTypes = 5;
    v.agent->SetSigner("gw", "c2VjcmV0");
    v.oauth = api::NewAgentAuthorizer(neverLoggedIn());
    return v;
  }();
  return w;
}

bool knownReplyType(uint8_t t) {
  switch (t) {
    case 5:
    case 6:
    case 12:
    case 14:
    case 134:
    case 137:
    case 140:
    case 143:
    case 146:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  agent::Context keyring = agent::NewContext();
  keyring.AddPrivateKey(w.key);
  if (size == 0) return 0;
  // The first byte picks the request authorizer (none, or the OAuth one); the rest is the stream.
  const api::AuthorizerPtr authorizer = (data[0] & 1) ? w.oauth : nullptr;
  MemoryStream in(data + 1, size - 1);
  std::vector<uint8_t> buffer(agent::kFrameBufferSize);
  for (int frames = 0; frames < 64; ++frames) {
    auto body = agent::ReadMessage(buffer, in);
    if (!body) break;
    auto reply = w.agent->ProcessMessage(*body, keyring, authorizer);
    if (!reply) break;  // a malformed request ends the connection
    const zelvo::Bytes& f = *reply;
    if (f.size() < 5) std::abort();
    const size_t length = (size_t{f[0]} << 24) | (size_t{f[1]} << 16) | (size_t{f[2]} << 8) | size_t{f[3]};
    if (length + 4 != f.size() || !knownReplyType(f[4])) std::abort();
  }
  return 0;
}
