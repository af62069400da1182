// OX_MagicReservation: looks up, and on request reserves, the magic number
// of a key in its account's reservation log. The locks, the log and the
// account's index are the frame's (reservation_call.h); this is the call's
// own part: its arguments, their digests, and the lookup or the append.

#include <cstdint>
#include <string>

#include "common/result_codes.h"
#include "common/text16.h"
#include "oravex.h"
#include "reservation/reservation_call.h"
#include "reservation/reservation_format.h"
#include "reservation/reservation_index.h"

namespace oravex {
namespace {

constexpr std::size_t kMaxAccountUnits = 32;
constexpr std::size_t kMaxKeyTextUnits = 1023;
constexpr std::size_t kMaxBaseDirUnits = 220;

// The texts of a call whose arguments are all valid.
struct CallTexts {
  std::u16string account;
  std::u16string key_text;
  std::u16string base_dir;
};

bool IsDigitText(const OX_CHAR* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
  }
  return true;
}

// A text of 1 to `limit` units; its length, or 0 when it is missing, empty
// or longer.
std::size_t ArgumentLength(const OX_CHAR* text, std::size_t limit) {
  const std::size_t length = text != nullptr ? BoundedLength(text, limit) : 0;
  return length <= limit ? length : 0;
}

// Checks the arguments in a fixed order, the digits of the account last,
// before copying any of them.
bool ReadArguments(const OX_CHAR* account, const OX_CHAR* key_text,
                   std::int64_t key_number, std::int32_t preferred_magic,
                   const OX_CHAR* base_dir, std::int32_t allocate,
                   CallTexts* texts) {
  const std::size_t account_length = ArgumentLength(account, kMaxAccountUnits);
  if (account_length == 0) return false;
  const std::size_t key_length = ArgumentLength(key_text, kMaxKeyTextUnits);
  if (key_length == 0) return false;
  if (key_number < 1) return false;
  if (preferred_magic < kMinMagic || preferred_magic > kMaxMagic) return false;
  const std::size_t base_length = ArgumentLength(base_dir, kMaxBaseDirUnits);
  if (base_length == 0) return false;
  if (allocate != 0 && allocate != 1) return false;
  if (!IsDigitText(account, account_length)) return false;
  texts->account = CopyText(account, account_length);
  texts->key_text = CopyText(key_text, key_length);
  texts->base_dir = CopyText(base_dir, base_length);
  return true;
}

std::int32_t MagicReservation(const OX_CHAR* account, const OX_CHAR* key_text,
                              std::int64_t key_number,
                              std::int32_t preferred_magic,
                              const OX_CHAR* base_dir, std::int32_t allocate) {
  CallTexts texts;
  if (!ReadArguments(account, key_text, key_number, preferred_magic, base_dir,
                     allocate, &texts)) {
    return kInvalidArgument;
  }

  // The account's digest names its log and mutex; a key is its digest and
  // its number.
  Digest account_hash;
  ReservationKey key;
  key.key_number = key_number;
  if (!HashText(texts.account, &account_hash) ||
      !HashText(texts.key_text, &key.key_hash)) {
    return kInconsistent;
  }
  ReservationPaths paths;
  if (!ResolveReservationPaths(texts.base_dir, account_hash, &paths)) {
    return kInvalidArgument;
  }

  const LogCreation creation =
      allocate == 1 ? LogCreation::kWhenMissing : LogCreation::kNever;
  ReservationCall call;
  if (const std::int32_t failure = call.Open(paths, creation)) return failure;
  // An account without a log holds no key.
  if (!call.has_log()) return kNothing;

  // A bound key keeps its number, whatever is preferred.
  const std::int32_t bound = call.index().Find(key);
  if (bound != 0) return bound;
  if (allocate == 0) return kNothing;
  std::int32_t magic = 0;
  if (!FindFreeMagic(&call.index(), preferred_magic, &magic)) return kCapacity;
  return call.Append(key, magic);
}

}  // namespace
}  // namespace oravex

extern "C" OX_API std::int32_t OX_MagicReservation(
    const OX_CHAR* account, const OX_CHAR* key_text, std::int64_t key_number,
    std::int32_t preferred_magic, const OX_CHAR* base_dir,
    std::int32_t allocate) {
  // Nothing may unwind into the host: memory exhaustion or a failing lock
  // ends the call with everything released by the frame's owners.
  try {
    return oravex::MagicReservation(account, key_text, key_number,
                                    preferred_magic, base_dir, allocate);
  } catch (...) {
    return oravex::kIoFailure;
  }
}
