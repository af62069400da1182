// Arbitrary reservation log bytes under OX_MagicReservation lookups and
// reservations.
//
// Input: a flags byte, six call bytes, then the file. Flags: bit 0 repairs
// the digest of every whole record after the first 16 bytes, bit 1 leaves
// the log missing. A call byte: bit 0 reserves (else looks up), bits 1-2
// pick one of four keys, bits 3-5 the preferred number.
//
// Beyond memory safety: within one input, a key keeps the number it was
// given, no number goes to two keys, and a reservation never answers 0.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "memory_platform.h"

namespace oravex_fuzz {
namespace {

constexpr std::int32_t kPreferred[8] = {1,         2,          100, 101,
                                        2147483646, 2147483645, 50,  7};

std::int32_t Reserve(int key, std::int32_t preferred, std::int32_t allocate) {
  const OX_CHAR text[] = {u'k', static_cast<OX_CHAR>(u'0' + key % 2), 0};
  const std::basic_string<OX_CHAR> account(kAccount, kAccount + 2);
  const std::u16string base16 = kRegistryBase;
  const std::basic_string<OX_CHAR> base(base16.begin(), base16.end());
  return OX_MagicReservation(account.c_str(), text, 1 + key / 2, preferred,
                             base.c_str(), allocate);
}

}  // namespace
}  // namespace oravex_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace oravex_fuzz;
  InstallMemoryPlatform();
  ResetMemoryFiles();
  static const std::u16string log_path = ReservationLogPath();

  // The process keeps one index per log path. A valid empty log at the one
  // path this target uses brings that index to the same state before every
  // input, whatever the input before left in it.
  PutFile(log_path, ReservationHeaderBytes(), true);
  if (Reserve(0, 1, 0) != 0) Fail("lookup in an empty log");

  InputReader input(data, size);
  const std::uint8_t flags = input.Byte();
  std::uint8_t calls[6];
  for (std::uint8_t& call : calls) call = input.Byte();
  std::string file = input.Rest();
  if ((flags & 1) != 0 && file.size() > oravex::kReservationHeaderSize) {
    std::string records = file.substr(oravex::kReservationHeaderSize);
    RepairReservationRecords(&records);
    file.replace(oravex::kReservationHeaderSize, std::string::npos, records);
  }
  if ((flags & 2) != 0) {
    RemoveMemoryFile(log_path);
  } else {
    PutFile(log_path, file, true);  // another file: the index starts again
  }

  std::map<int, std::int32_t> bound;
  for (std::uint8_t call : calls) {
    const std::int32_t allocate = call & 1;
    const int key = (call >> 1) & 3;
    const std::int32_t result =
        Reserve(key, kPreferred[(call >> 3) & 7], allocate);
    if (result < 0) continue;
    if (result == 0) {
      if (allocate == 1) Fail("a reservation answered 0");
      if (bound.count(key) != 0) Fail("a bound key was looked up as missing");
      continue;
    }
    auto it = bound.find(key);
    if (it != bound.end()) {
      if (it->second != result) Fail("a key changed its number");
      continue;
    }
    for (const auto& [other, magic] : bound) {
      if (magic == result) Fail("one number bound to two keys");
    }
    bound[key] = result;
  }
  return 0;
}
