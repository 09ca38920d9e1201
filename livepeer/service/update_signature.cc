/*
 * Loads a PEM Ed25519 public key as its 32 raw bytes and verifies 64-byte signatures with
 * OpenSSL's one-shot EVP_DigestVerify. The deleters release the key, context and file on every
 * return path.
 */
#include "service/update_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace livepeer {
namespace {

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct file_close {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool load_update_key(const std::string& path, update_key& key) {
  // The "e" mode flag opens the file close-on-exec.
  std::unique_ptr<FILE, file_close> file(fopen(path.c_str(), "rbe"));
  if (!file) return false;
  std::unique_ptr<EVP_PKEY, pkey_free> pkey(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return false;
  size_t length = key.size();
  // `length` goes in as the buffer size and must come back as exactly 32.
  return EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &length) == 1 && length == key.size();
}

bool update_signature_valid(const update_key& key, const uint8_t* data, size_t length,
                            const uint8_t* signature, size_t signature_length) {
  // Null data is allowed only with zero length.
  if (signature_length != kUpdateSignatureSize || (!data && length)) return false;
  std::unique_ptr<EVP_PKEY, pkey_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // An empty message still needs a non-null pointer, and a signature over zero bytes must still
  // verify.
  static const uint8_t kEmpty = 0;
  // Ed25519 hashes internally, so no digest is named.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature, signature_length, data ? data : &kEmpty, length) == 1;
}

}  // namespace livepeer
