// DecodePublicKey on arbitrary blobs: a decoded key must serialise, fingerprint
// and verify without crashing, and its blob must decode to the same blob again.
#include <cstdint>
#include <cstdlib>

#include "lib/base/diaglog.h"
#include "lib/secsh/public_key.h"

using namespace zelvo::secsh;
using zelvo::Bytes;
using zelvo::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (zelvo::diag::SetDiscard(true), true);
  (void)quiet;
  ByteView blob(data, size);
  auto key = DecodePublicKey(blob, "id", "group", "comment");
  if (!key) return 0;
  auto out = (*key)->Serialize();
  if (!out) return 0;
  (void)Fingerprint(**key);
  (void)AgentSerializePublicKey(**key);
  Bytes fields;
  (void)(*key)->SerializeOpenSshCert(fields);
  // Whatever follows the key in the input serves as a signature blob.
  const ByteView head = blob.first(blob.size() / 2), tail = blob.subspan(blob.size() / 2);
  (void)(*key)->VerifySsh(head, tail);
  for (SignatureAlgorithm alg :
       {kSHA1withRSA, kSHA256withRSA, kSHA512withRSA, kSHA1withDSA, kSHA2withECDSA, kSHA2withEd25519}) {
    (void)(*key)->VerifyData(alg, head, tail);
  }
  auto again = DecodePublicKey(*out, "", "", "");
  if (!again) abort();
  auto out2 = (*again)->Serialize();
  if (!out2 || *out2 != *out) abort();
  return 0;
}
