#pragma once
// Backend-internal: owning pointers to the OpenSSL objects the backend makes,
// each freed by the library's own free function, so that every early return
// frees what was made before it. Only the files of this folder include it.

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zelvo::secsh::crypto {

// Frees an OpenSSL object with its own free function, for std::unique_ptr.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

// OPENSSL_free is a macro, which a deleter cannot name.
inline void FreeOpenSslMemory(void* p) { OPENSSL_free(p); }

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
// A number that may be secret: cleared before it is freed.
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using DsaSigPtr = std::unique_ptr<DSA_SIG, Deleter<DSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR_free>>;
using PssParamsPtr = std::unique_ptr<RSA_PSS_PARAMS, Deleter<RSA_PSS_PARAMS_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE_free>>;
// Bytes and texts that the library allocated for the caller (DER, UTF-8, decimal numbers).
using OpenSslBytesPtr = std::unique_ptr<unsigned char, Deleter<FreeOpenSslMemory>>;
using OpenSslTextPtr = std::unique_ptr<char, Deleter<FreeOpenSslMemory>>;

}  // namespace zelvo::secsh::crypto
