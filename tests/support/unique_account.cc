#include <atomic>
#include <cstdio>
#include <string>

#include "support/test_os.h"

namespace oravex_test {

// The pid and a per-process sequence, each at a fixed width, so that no
// two of them are the same account.
std::u16string UniqueAccount() {
  static std::atomic<unsigned> sequence{0};
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%010u%06u", ProcessId(),
                sequence.fetch_add(1) % 1000000u);
  const std::string text(digits);
  return std::u16string(text.begin(), text.end());
}

}  // namespace oravex_test
