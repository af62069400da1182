// The batched checksums: a scalar kernel that runs several records side by
// side and the x86 vector kernels, chosen once by what the CPU offers.
#include "channel/record_checksums.h"

#include <immintrin.h>

namespace oravex {
namespace {

// Each record's checksum is a serial chain of multiplies; running eight
// independent chains side by side lets the multiplier overlap them.
constexpr std::size_t kLanes = 8;

// The vector kernels take 16 records per pass and read each record 8 bytes
// at a time with a gather; 2144 is a multiple of 8.
constexpr std::size_t kVectorRecords = 16;
static_assert(kChecksummedBytes % 8 == 0, "checksummed bytes in whole words");

void ChecksumsScalar(const LogRecord* records, std::size_t count,
                     std::uint64_t* checksums) {
  std::size_t first = 0;
  for (; first + kLanes <= count; first += kLanes) {
    const unsigned char* bytes[kLanes];
    std::uint64_t hash[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      bytes[lane] = reinterpret_cast<const unsigned char*>(&records[first + lane]);
      hash[lane] = kFnvOffsetBasis;
    }
    for (std::size_t i = 0; i < kChecksummedBytes; ++i) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        hash[lane] = (hash[lane] ^ bytes[lane][i]) * kFnvPrime;
      }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      checksums[first + lane] = hash[lane];
    }
  }
  for (; first < count; ++first) checksums[first] = RecordChecksum(records[first]);
}

// AVX-512: eight 64-bit lanes per vector and a native 64-bit multiply.
// GCC 12 wrongly reports the gather's internal source as uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512dq"))) void ChecksumsAvx512(
    const LogRecord* records, std::size_t count, std::uint64_t* checksums) {
  constexpr long long kStride = kLogRecordSize;
  const __m512i offsets =
      _mm512_set_epi64(7 * kStride, 6 * kStride, 5 * kStride, 4 * kStride,
                       3 * kStride, 2 * kStride, kStride, 0);
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  const __m512i low_byte = _mm512_set1_epi64(0xff);
  std::size_t first = 0;
  for (; first + kVectorRecords <= count; first += kVectorRecords) {
    const char* base0 = reinterpret_cast<const char*>(&records[first]);
    const char* base1 = reinterpret_cast<const char*>(&records[first + 8]);
    __m512i h0 = _mm512_set1_epi64(static_cast<long long>(kFnvOffsetBasis));
    __m512i h1 = h0;
    for (std::size_t i = 0; i < kChecksummedBytes; i += 8) {
      // Little-endian words: byte k of the word is file byte i + k.
      __m512i w0 = _mm512_i64gather_epi64(offsets, base0 + i, 1);
      __m512i w1 = _mm512_i64gather_epi64(offsets, base1 + i, 1);
      for (int k = 0; k < 8; ++k) {
        h0 = _mm512_mullo_epi64(
            _mm512_xor_si512(h0, _mm512_and_si512(w0, low_byte)), prime);
        h1 = _mm512_mullo_epi64(
            _mm512_xor_si512(h1, _mm512_and_si512(w1, low_byte)), prime);
        w0 = _mm512_srli_epi64(w0, 8);
        w1 = _mm512_srli_epi64(w1, 8);
      }
    }
    _mm512_storeu_si512(checksums + first, h0);
    _mm512_storeu_si512(checksums + first + 8, h1);
  }
  ChecksumsScalar(records + first, count - first, checksums + first);
}
#pragma GCC diagnostic pop

// h * 0x100000001b3 modulo 2^64 with 32x32->64 multiplies:
// h * 0x1b3 + (h << 40), and h * 0x1b3 = lo * 0x1b3 + ((hi * 0x1b3) << 32).
__attribute__((target("avx2"))) inline __m256i MultiplyByPrime(__m256i h) {
  const __m256i small = _mm256_set1_epi64x(0x1b3);
  __m256i low = _mm256_mul_epu32(h, small);
  __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(h, 32), small);
  return _mm256_add_epi64(_mm256_add_epi64(low, _mm256_slli_epi64(high, 32)),
                          _mm256_slli_epi64(h, 40));
}

// AVX2: four lanes per vector, four vectors in flight.
__attribute__((target("avx2"))) void ChecksumsAvx2(const LogRecord* records,
                                                  std::size_t count,
                                                  std::uint64_t* checksums) {
  constexpr long long kStride = kLogRecordSize;
  const __m256i offsets = _mm256_set_epi64x(3 * kStride, 2 * kStride, kStride, 0);
  const __m256i low_byte = _mm256_set1_epi64x(0xff);
  std::size_t first = 0;
  for (; first + kVectorRecords <= count; first += kVectorRecords) {
    const char* base = reinterpret_cast<const char*>(&records[first]);
    __m256i h[4];
    for (auto& lane : h) {
      lane = _mm256_set1_epi64x(static_cast<long long>(kFnvOffsetBasis));
    }
    for (std::size_t i = 0; i < kChecksummedBytes; i += 8) {
      __m256i w[4];
      for (int v = 0; v < 4; ++v) {
        w[v] = _mm256_i64gather_epi64(
            reinterpret_cast<const long long*>(base + 4 * v * kStride + i),
            offsets, 1);
      }
      for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 4; ++v) {
          h[v] = MultiplyByPrime(
              _mm256_xor_si256(h[v], _mm256_and_si256(w[v], low_byte)));
          w[v] = _mm256_srli_epi64(w[v], 8);
        }
      }
    }
    for (int v = 0; v < 4; ++v) {
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(checksums + first + 4 * v), h[v]);
    }
  }
  ChecksumsScalar(records + first, count - first, checksums + first);
}

using ChecksumsFunction = void (*)(const LogRecord*, std::size_t,
                                   std::uint64_t*);

// Chosen once by what the CPU offers; every kernel gives the same sums.
ChecksumsFunction ChooseChecksums() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    return ChecksumsAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return ChecksumsAvx2;
  return ChecksumsScalar;
}

}  // namespace

void RecordChecksums(const LogRecord* records, std::size_t count,
                     std::uint64_t* checksums) {
  static const ChecksumsFunction checksums_function = ChooseChecksums();
  checksums_function(records, count, checksums);
}

bool RecordChecksumsWith(ChecksumKernel kernel, const LogRecord* records,
                         std::size_t count, std::uint64_t* checksums) {
  __builtin_cpu_init();
  switch (kernel) {
    case ChecksumKernel::kScalar:
      ChecksumsScalar(records, count, checksums);
      return true;
    case ChecksumKernel::kAvx2:
      if (!__builtin_cpu_supports("avx2")) return false;
      ChecksumsAvx2(records, count, checksums);
      return true;
    case ChecksumKernel::kAvx512:
      if (!__builtin_cpu_supports("avx512f") ||
          !__builtin_cpu_supports("avx512dq")) {
        return false;
      }
      ChecksumsAvx512(records, count, checksums);
      return true;
  }
  return false;
}

}  // namespace oravex
