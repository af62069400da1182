/*
 * Builds the switch from the same .inc list that fills the enum, so a verdict and its name stay
 * paired.
 */
#include "reservation/reservation_verdict.h"

namespace oravex {

const char* VerdictName(ReservationVerdict verdict) {
  switch (verdict) {
#define ORAVEX_RESERVATION_VERDICT(verdict, name) \
  case ReservationVerdict::verdict:                \
    return name;
#include "reservation/reservation_verdicts.inc"
#undef ORAVEX_RESERVATION_VERDICT
  }
  return "unknown";
}

}  // namespace oravex
