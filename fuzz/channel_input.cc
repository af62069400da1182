// The entry point of the channel targets: every input starts on an empty
// memory platform with no side open, then goes to the target's body.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  oravex_fuzz::StartChannelInput();
  oravex_fuzz::InputReader input(data, size);
  oravex_fuzz::FuzzChannelInput(input);
  return 0;
}
