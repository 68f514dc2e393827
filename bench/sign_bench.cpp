// Signing cost of the key library against the same signature made straight
// through OpenSSL on the same key: RSA-2048 rsa-sha2-256 and ECDSA P-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "lib/secsh/crypto/openssl_key.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/rsa_private_key.h"

namespace {

using namespace zelvo::secsh;
using zelvo::Bytes;

// A typical user-authentication payload size.
const Bytes& Payload() {
  // 512 bytes of 0x5a, built once, so every benchmark and both sides of each pair sign identical
  // bytes.
  static const Bytes data(512, 0x5a);
  return data;
}

// Each native key wraps the same EVP_PKEY that the matching SSH key object uses, so both sides of
// a comparison sign with one key.
struct Keys {
  crypto::Key rsa_native;
  crypto::Key ec_native;
  std::unique_ptr<RsaPrivateKey> rsa;
  std::unique_ptr<EcdsaPrivateKey> ec;
};

Keys& Shared() {
  // This is built on first use and the pointer is never deleted, so one key pair serves every
  // benchmark in the run.
  static Keys* keys = [] {
    auto* k = new Keys;
    auto rsa = crypto::GenerateRsa(2048);
    auto ec = crypto::GenerateEc(crypto::Curve::kP256);
    // No benchmark can run without both keys, so a failed generation ends the process.
    if (!rsa || !ec) std::abort();
    // Both sides sign with the same OpenSSL key: take a reference for the baseline.
    EVP_PKEY_up_ref(rsa->impl()->pkey);
    // The native wrapper is made while rsa still holds its key, before the std::move below hands
    // that key to RsaPrivateKey.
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
  // The buffer is sized by EVP_PKEY_get_size, the largest signature the key can make. len is reset
  // each iteration because EVP_DigestSign writes back the actual length.
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
  for (auto _ : state) {
    // A fresh context is made for each signature, so the digest setup is counted in every
    // iteration.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
    // This keeps the compiler from dropping the signing work whose output is never read.
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_RsaSignSsh256(benchmark::State& state) {
  const auto& key = *Shared().rsa;
  for (auto _ : state) {
    // RSA signs under the "rsa-sha2-256" name, while the ECDSA calls pass an empty algorithm name.
    auto blob = SignSsh(key, "rsa-sha2-256", Payload());
    if (!blob) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(blob);
  }
}

void BM_RsaBareOpenSsl256(benchmark::State& state) { bareSign(state, Shared().rsa_native.impl()->pkey); }

void BM_EcdsaP256SignSsh(benchmark::State& state) {
  const auto& key = *Shared().ec;
  for (auto _ : state) {
    auto blob = SignSsh(key, "", Payload());
    if (!blob) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(blob);
  }
}

void BM_EcdsaP256BareOpenSsl(benchmark::State& state) { bareSign(state, Shared().ec_native.impl()->pkey); }

// Ours and the bare call back to back in every iteration, so that load on a
// shared machine hits both alike; the counters give each side's mean and the
// overhead in percent.
template <typename Ours>
void paired(benchmark::State& state, EVP_PKEY* pkey, Ours ours) {
  using Clock = std::chrono::steady_clock;
  const Bytes& data = Payload();
  // Both pointers share this one signature buffer, whose size is taken from the key.
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
  double ours_ns = 0, bare_ns = 0;
  auto bare = [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
    return ok;
  };
  bool ours_first = true;
  for (auto _ : state) {
    // The order flips every iteration so that neither side gains from going second.
    auto t0 = Clock::now();
    // has_value turns ours' Result into a bool, so both branches of the conditional yield the same
    // type.
    bool ok = ours_first ? ours(data).has_value() : bare();
    auto t1 = Clock::now();
    // The call sits left of &&, so the second signer always runs even when the first failed, and
    // both outcomes are folded into ok.
    ok = (ours_first ? bare() : ours(data).has_value()) && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("sign failed");
    const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
    // On odd iterations ours runs first and takes the first interval. On even iterations bare runs
    // first, so its interval is the first one instead.
    ours_ns += ours_first ? first : second;
    bare_ns += ours_first ? second : first;
    ours_first = !ours_first;
  }
  // The sums are in nanoseconds, so dividing by the iteration count and then by 1000 gives the
  // mean in microseconds.
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_ns / n / 1000;
  state.counters["bare_us"] = bare_ns / n / 1000;
  // For example, ours at 110 µs and bare at 100 µs gives (1.1 − 1) × 100 = 10%. The guard gives 0
  // when no time was recorded.
  state.counters["overhead_pct"] = bare_ns > 0 ? (ours_ns / bare_ns - 1) * 100 : 0;
}

void BM_RsaPaired256(benchmark::State& state) {
  const auto& key = *Shared().rsa;
  paired(state, Shared().rsa_native.impl()->pkey, [&](const Bytes& d) { return SignSsh(key, "rsa-sha2-256", d); });
}

void BM_EcdsaP256Paired(benchmark::State& state) {
  const auto& key = *Shared().ec;
  paired(state, Shared().ec_native.impl()->pkey, [&](const Bytes& d) { return SignSsh(key, "", d); });
}

// Each case runs 15 times and reports only the aggregates across those runs, such as mean, median
// and standard deviation, in microseconds.
BENCHMARK(BM_RsaPaired256)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256Paired)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignSsh256)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaBareOpenSsl256)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256SignSsh)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256BareOpenSsl)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

// This provides main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
