// Signing cost of the key library against the same signature made straight
// through OpenSSL on the same key: RSA-2048 rsa-sha2-256 and ECDSA P-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "lib/secsh/crypto/openssl_key.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/rsa_private_key.h"

namespace {

using namespace zelvo::secsh;

// A typical user-authentication payload size.
const Bytes& Payload() {
  static const Bytes data(512, 0x5a);
  return data;
}

struct Keys {
  crypto::Key rsa_native;
  crypto::Key ec_native;
  std::unique_ptr<RsaPrivateKey> rsa;
  std::unique_ptr<EcdsaPrivateKey> ec;
};

Keys& Shared() {
  static Keys* keys = [] {
    auto* k = new Keys;
    auto rsa = crypto::GenerateRsa(2048);
    auto ec = crypto::GenerateEc(crypto::Curve::kP256);
    if (!rsa || !ec) std::abort();
    // Both sides sign with the same OpenSSL key: take a reference for the baseline.
    EVP_PKEY_up_ref(rsa->impl()->pkey);
    k->rsa_native = crypto::WrapKey(rsa->impl()->pkey);
    EVP_PKEY_up_ref(ec->impl()->pkey);
    k->ec_native = crypto::WrapKey(ec->impl()->pkey);
    k->rsa = std::make_unique<RsaPrivateKey>(std::move(*rsa), "id", "", "bench");
    k->ec = std::make_unique<EcdsaPrivateKey>(std::move(*ec), "id", "", "nistp256", "bench");
    return k;
  }();
  return *keys;
}

void bareSign(benchmark::State& state, EVP_PKEY* pkey) {
  const Bytes& data = Payload();
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_RsaSignSsh256(benchmark::State& state) {
  const auto& key = *Shared().rsa;
  for (auto _ : state) {
    auto blob = SignSsh(key, "rsa-sha2-256", Payload());
    if (!blob) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(blob);
  }
}

void BM_RsaBareOpenSsl256(benchmark::State& state) {
  bareSign(state, Shared().rsa_native.impl()->pkey);
}

void BM_EcdsaP256SignSsh(benchmark::State& state) {
  const auto& key = *Shared().ec;
  for (auto _ : state) {
    auto blob = SignSsh(key, "", Payload());
    if (!blob) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(blob);
  }
}

void BM_EcdsaP256BareOpenSsl(benchmark::State& state) {
  bareSign(state, Shared().ec_native.impl()->pkey);
}

BENCHMARK(BM_RsaSignSsh256)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaBareOpenSsl256)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256SignSsh)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256BareOpenSsl)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
