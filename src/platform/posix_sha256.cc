#include <errno.h>

#include <openssl/evp.h>

#include "platform/posix_errors.h"
#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

namespace {

// One digest context per thread, reused for every digest: a fresh context
// (what EVP_Digest makes) costs an allocation, a provider context and a
// cleanse, more than hashing a 48-byte record does.
struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[kSha256Size]) {
  // Fetched once and kept for the life of the process.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) return PosixError(ENOSYS);
  thread_local DigestContext t_digest;
  EVP_MD_CTX* context = t_digest.context;
  if (context == nullptr) return PosixError(ENOMEM);
  unsigned int digest_size = 0;
  unsigned char empty = 0;
  const void* input = size == 0 ? &empty : data;
  if (EVP_DigestInit_ex2(context, algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context, input, size) != 1 ||
      EVP_DigestFinal_ex(context, digest, &digest_size) != 1 ||
      digest_size != kSha256Size) {
    return PosixError(EIO);
  }
  return PlatformStatus::kOk;
}

}  // namespace posix
}  // namespace oravex
