#include <errno.h>

#include <openssl/evp.h>

#include <atomic>

#include "platform/posix_errors.h"
#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

namespace {

// A digest context reused from one digest to the next: a fresh one (what
// EVP_Digest makes) costs an allocation, a provider context and a cleanse,
// more than hashing a 48-byte record does. One is parked here between
// digests; a thread that finds the place empty makes its own, and a context
// that finds it taken when done is freed. Not thread_local: a thread-local
// object with a destructor would keep the library from ever being unloaded.
// The parked one stays for the life of the process.
std::atomic<EVP_MD_CTX*> g_parked_context{nullptr};

// Owns the context of one digest and parks it again afterwards.
class DigestContext {
 public:
  DigestContext()
      : context_(g_parked_context.exchange(nullptr, std::memory_order_acquire)) {
    if (context_ == nullptr) context_ = EVP_MD_CTX_new();
  }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() {
    EVP_MD_CTX* empty = nullptr;
    if (context_ != nullptr &&
        !g_parked_context.compare_exchange_strong(empty, context_,
                                                  std::memory_order_release)) {
      EVP_MD_CTX_free(context_);
    }
  }

  EVP_MD_CTX* get() const { return context_; }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[kSha256Size]) {
  // Fetched once and kept for the life of the process.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) return PosixError(ENOSYS);
  const DigestContext owner;
  EVP_MD_CTX* context = owner.get();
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
