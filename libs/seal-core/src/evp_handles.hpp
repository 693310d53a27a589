// Owning handles for the OpenSSL objects of the sealing core's ciphers, and the one way a
// failure of the library itself on well-formed arguments is handled.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace vantrope::core::detail {

// Failures of the cipher library on well-formed arguments mean a broken installation. The
// primitives without a failure result (digests, encryption) stop the process as a failing
// random source does; decryption reports them as a Crypto error with this prefix.
inline constexpr std::string_view kLibraryFailurePrefix = "cryptographic library failure: ";
[[noreturn]] void crypto_library_failure(const char* what);

// Thrown inside the parallel cipher, whose caller decides between stopping and reporting.
struct LibraryFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
