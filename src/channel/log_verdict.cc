/*
 * Names verdicts through a switch generated from the same list as the enum, so both stay in step.
 */
#include "channel/log_verdict.h"

namespace oravex {

const char* VerdictName(EventLogVerdict verdict) {
  switch (verdict) {
#define ORAVEX_EVENT_LOG_VERDICT(verdict, name) \
  case EventLogVerdict::verdict:                \
    return name;
#include "channel/log_verdicts.inc"
#undef ORAVEX_EVENT_LOG_VERDICT
  }
  return "unknown";
}

}  // namespace oravex
