/*
 * Turns a result code of the library into one line for the user: the number, then for a known
 * error its name and what to do about it. A single switch picks the text, and `event_log` is used
 * only where the advice is to verify that log.
 */
#include "demo_codes.h"

#include "oravex.h"

namespace oravex_demo {

std::string DescribeResult(std::int64_t code, const std::string& event_log) {
  std::string number = std::to_string(code);
  switch (code) {
    case OX_E_IO:
      return number +
             " OX_E_IO: a file or shared-memory call failed; check that the "
             "base directory exists, is writable and its disk has room";
    case OX_E_CAPACITY:
      return number +
             " OX_E_CAPACITY: the log is full, or publishing ran 16384 "
             "ahead of an acknowledgement; start a new --base";
    case OX_E_INCONSISTENT:
      // The path comes last, so that the line ends with the command and its file.
      return number +
             " OX_E_INCONSISTENT: a log or the shared state fails "
             "validation; run oxlog verify " + event_log;
    case OX_E_MUTEX:
      return number +
             " OX_E_MUTEX: the channel mutex was not obtained within "
             "2000 ms, or its holder died; when it persists, close every "
             "host of the channel and start again";
    case OX_E_BUSY:
      return number +
             " OX_E_BUSY: another process has this side or its ready marker "
             "open; is another demo running on this base directory?";
    case OX_E_IDENTITY:
      return number +
             " OX_E_IDENTITY: the side is registered with another identity, "
             "or the copy settings differ from the peer's";
    case OX_E_ARGUMENT:
      return number +
             " OX_E_ARGUMENT: the library refused an argument; check --base "
             "and --channel (1 to 32 of A-Z a-z 0-9 - _)";
    // Results that are not errors come through here, as do codes without a case above: 42 gives
    // "42".
    default:
      return number;
  }
}

}  // namespace oravex_demo
