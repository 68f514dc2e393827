/*
 * Signs and checks the authorization statement and converts it to and from JSON. The MAC input
 * comes from SignElements: each covered field's tag text and value, sorted byte-wise by tag and
 * written by ElementWriter with empty texts and lists skipped, so an empty field and an absent one
 * give the same bytes. Sign and Verify both go through computeSignature, so they always hash the
 * same serialisation. The JSON side uses a separate field list that also carries the signature,
 * keeping keys in declaration order.
 */
#include "authorizer/api/signed-authorization.h"

#include <algorithm>
#include <chrono>

#include "lib/secsh/crypto/crypto.h"
#include "lib/utils/json/json.h"
#include "lib/utils/encoding/base64.h"

namespace zelvo::api {

namespace {

// Each field's tag text as declared; the one marked sign:"ignore" is left out here.
std::vector<SignElement> taggedFields(const SignedAuthorization& s) {
  // Sorted by SignElements, "addresses,omitempty" comes first, then "created", and "uid" falls
  // after "token,omitempty"; the option text takes part in the order.
  return {
      {"uid", s.UID},
      {"created", s.Created},
      {"username,omitempty", &s.Username},
      {"usernameSource,omitempty", &s.UsernameSource},
      {"usernameSourceId,omitempty", &s.UsernameSourceID},
      {"hostname,omitempty", &s.Hostname},
      {"targetUsername,omitempty", &s.TargetUsername},
      {"targetHostname,omitempty", &s.TargetHostname},
      {"addresses,omitempty", &s.Addresses},
      {"signerId,omitempty", &s.SignerID},
      {"token,omitempty", &s.Token},
      {"serviceToken,omitempty", &s.ServiceToken},
  };
}

struct ElementWriter {
  Bytes& out;
  void operator()(const std::string* text) const {
    if (!text->empty()) secsh::EncodeData(out, *text);
  }
  // Each item is encoded into its own buffer, which is then encoded into the output as one value,
  // so item boundaries stay in the MAC input.
  void operator()(const std::vector<std::string>* list) const {
    if (list->empty()) return;
    Bytes inner;
    for (const auto& item : *list) secsh::EncodeData(inner, item);
    secsh::EncodeData(out, inner);
  }
  void operator()(int64_t v) const { secsh::AppendUint32(out, static_cast<uint32_t>(static_cast<uint64_t>(v))); }
  // Created takes eight bytes in the MAC input.
  void operator()(uint64_t v) const { secsh::AppendUint64(out, v); }
};

// The statement as the JSON layer sees it: keys in field order.
struct StatementJson {
  // Wraps the statement so the JSON layer can find JsonFields; unlike the MAC fields, this list
  // includes the signature.
  SignedAuthorization a;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("uid", s.a.UID);
    v("created", s.a.Created);
    v("username", s.a.Username, json::kOmitEmpty);
    v("usernameSource", s.a.UsernameSource, json::kOmitEmpty);
    v("usernameSourceId", s.a.UsernameSourceID, json::kOmitEmpty);
    v("hostname", s.a.Hostname, json::kOmitEmpty);
    v("targetUsername", s.a.TargetUsername, json::kOmitEmpty);
    v("targetHostname", s.a.TargetHostname, json::kOmitEmpty);
    v("addresses", s.a.Addresses, json::kOmitEmpty);
    v("signerId", s.a.SignerID, json::kOmitEmpty);
    v("signature", s.a.Signature, json::kOmitEmpty);
    v("token", s.a.Token, json::kOmitEmpty);
    v("serviceToken", s.a.ServiceToken, json::kOmitEmpty);
  }
};

// Compares without an early exit, so the time taken does not tell how much matched.
bool constantTimeEqual(ByteView a, ByteView b) {
  // A length mismatch returns at once; only the bytes' contents are compared in constant time.
  if (a.size() != b.size()) return false;
  // Volatile so the accumulation runs over every byte instead of being cut short.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

std::vector<SignElement> SignElements(const SignedAuthorization& s) {
  auto elements = taggedFields(s);
  std::sort(elements.begin(), elements.end(), NameSorter{});
  return elements;
}

Result<Bytes> SignedAuthorization::serialize() const {
  Bytes out;
  for (const auto& e : SignElements(*this)) std::visit(ElementWriter{out}, e.Val);
  return out;
}

Result<Bytes> SignedAuthorization::computeSignature(ByteView secret) const {
  auto data = serialize();
  if (!data) return Fail(data.error());
  return secsh::crypto::HmacSha256(secret, *data);
}

Status SignedAuthorization::Sign(ByteView secret) {
  auto mac = computeSignature(secret);
  if (!mac) return Fail(mac.error());
  // Assigned only after the MAC succeeds, so a failure leaves the previous Signature.
  Signature = misc::RawStdEncoding.EncodeToString(*mac);
  return {};
}

Status SignedAuthorization::Verify(ByteView secret) const {
  auto want = computeSignature(secret);
  if (!want) return Fail(want.error());
  // A signature that does not decode as unpadded base64, such as one ending in "=", fails here
  // with the decode error rather than as a mismatch.
  auto got = misc::RawStdEncoding.DecodeString(Signature);
  if (!got) return Fail(got.error());
  if (!constantTimeEqual(*want, *got)) return Fail("Signature verification failed");
  return {};
}

Result<std::string> SignedAuthorization::ToJSON() const { return json::Encode(StatementJson{*this}); }

Result<SignedAuthorization> SignedAuthorization::FromJSON(std::string_view text) {
  auto decoded = json::Decode<StatementJson>(text);
  if (!decoded) return Fail(decoded.error());
  // Moves the statement out of the wrapper; decoding errors pass through unchanged.
  return std::move(decoded->a);
}

uint64_t NowMillis() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Integer division truncates, e.g. 5'999'999 ns gives 5 ms.
  return static_cast<uint64_t>(ns) / 1'000'000u;
}

}  // namespace zelvo::api
