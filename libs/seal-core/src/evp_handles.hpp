// Owning handles for the OpenSSL objects of the sealing core's ciphers, and the one way a
// failure of the library itself on well-formed arguments is handled.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace vantrope::core::detail {

// Failures of the cipher library on well-formed arguments mean a broken installation; the
// primitives have no failure result, so they stop the process as a failing random source does.
[[noreturn]] void crypto_library_failure(const char* what);

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherDeleter>;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
using Mac = std::unique_ptr<EVP_MAC, MacDeleter>;

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

inline CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) crypto_library_failure("EVP_CIPHER_CTX_new");
  return ctx;
}

}  // namespace vantrope::core::detail
