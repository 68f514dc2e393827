/*
 * Checks the PKCE functions three ways: against a fixed vector of 32 octets, against the openssl
 * command line for a freshly generated pair, and for unsupported method names. For those names the
 * verifier is kept, the challenge stays empty and exactly one error line is logged.
 */
#include "lib/pkce/pkce.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/utils/encoding/base64.h"

namespace zelvo::pkce {
namespace {

bool UrlSafe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// The challenge as the openssl command computes it.
std::string OpensslChallenge(const std::string& verifier) {
  // The verifier goes inside single quotes of a shell command. Its URL-safe alphabet holds no
  // quote character, so it reaches printf as one word.
  const std::string cmd = "printf %s '" + verifier + "' | openssl dgst -sha256 -binary | openssl base64 -A";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[128];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '=' || out.back() == '\n')) out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

TEST(PkceTest, AppendixBVector) {
  const std::vector<uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
                                       22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
  const std::string verifier = misc::RawURLEncoding.EncodeToString(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(challengeFromVerifier("S256", verifier).value(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, GenerateS256) {
  auto [a, st] = Generate("S256");
  ASSERT_TRUE(st.has_value());
  auto [b, st2] = Generate("S256");
  ASSERT_TRUE(st2.has_value());
  for (const auto* p : {&a, &b}) {
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_TRUE(UrlSafe(p->verifier) && UrlSafe(p->challenge)) << p->verifier << " " << p->challenge;
  }
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, OpensslChallenge(a.verifier));
}

TEST(PkceTest, OtherMethodsFail) {
  // The cases are another named method, the empty name, the wrong case and a trailing space.
  for (const char* method : {"plain", "", "s256", "S256 "}) {
    testing::internal::CaptureStderr();
    auto [p, st] = Generate(method);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value()) << method;
    EXPECT_TRUE(st.error().Is(ErrUnsupportedChallengeMethod()));
    EXPECT_EQ(st.error().Message(), "Unsupported code_challenge_method");
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_TRUE(p.challenge.empty());
    // A single newline in the captured stderr shows that the failure is logged once, not again
    // when Generate passes on challengeFromVerifier's error.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(std::string("[ERROR] Unsupported code_challenge_method: ") + method + "\n"), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace zelvo::pkce
