// Which rule of a reservation log a header or a record breaks. The library
// answers every verdict but kValid with -3; oxlog prints the verdict's name,
// so both judge a log by the same rules.
#ifndef ORAVEX_RESERVATION_RESERVATION_VERDICT_H_
#define ORAVEX_RESERVATION_RESERVATION_VERDICT_H_

#include <cstdint>

namespace oravex {

enum class ReservationVerdict : std::int32_t {
#define ORAVEX_RESERVATION_VERDICT(verdict, name) verdict,
#include "reservation/reservation_verdicts.inc"
#undef ORAVEX_RESERVATION_VERDICT
};

// A short lowercase name, such as "digest-mismatch".
const char* VerdictName(ReservationVerdict verdict);

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_VERDICT_H_
