// OpenSSL's libcrypto, loaded on first use rather than linked: only a review's file fingerprints and GitLab's
// line codes need it, and linked it was most of a megabyte of relocated tables in every start. The functions
// below are the ones the forge calls, with OpenSSL's own declarations; each forwards to the library's.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "util/shared_library.h"

namespace {

const q7::SharedLibrary& crypto_library() {
  static const q7::SharedLibrary library("libcrypto.so.3");
  return library;
}

#define Q7_CRYPTO_FUNCTION(name) static auto* const real = crypto_library().function<decltype(name)>(#name)

}  // namespace

extern "C" {

unsigned char* SHA1(const unsigned char* data, size_t length, unsigned char* digest) {
  Q7_CRYPTO_FUNCTION(SHA1);
  if (real != nullptr) return real(data, length, digest);
  std::memset(digest, 0, SHA_DIGEST_LENGTH);
  return nullptr;
}

const EVP_MD* EVP_sha256(void) {
  Q7_CRYPTO_FUNCTION(EVP_sha256);
  return real != nullptr ? real() : nullptr;
}

EVP_MD_CTX* EVP_MD_CTX_new(void) {
  Q7_CRYPTO_FUNCTION(EVP_MD_CTX_new);
  return real != nullptr ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  Q7_CRYPTO_FUNCTION(EVP_MD_CTX_free);
  if (real != nullptr) real(context);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  Q7_CRYPTO_FUNCTION(EVP_DigestInit_ex);
  return real != nullptr ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t length) {
  Q7_CRYPTO_FUNCTION(EVP_DigestUpdate);
  return real != nullptr ? real(context, data, length) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length) {
  Q7_CRYPTO_FUNCTION(EVP_DigestFinal_ex);
  return real != nullptr ? real(context, digest, length) : 0;
}

}  // extern "C"
