// The commands of the oxlog program and what they share: exit codes, the
// wording of failures and the lines that show one record.
#ifndef ORAVEX_TOOLS_OXLOG_COMMANDS_H_
#define ORAVEX_TOOLS_OXLOG_COMMANDS_H_

#include <cstdint>
#include <string>

#include "arguments.h"
#include "channel/log_format.h"
#include "reservation/reservation_format.h"

namespace oxlog {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;  // also: a file that cannot be read or written
// `status` gives 1 and 2 to a monitor (stopped, warning), so its own
// failures are 3.
constexpr int kStatusUsage = 3;

int Verify(const Args& args);
int Dump(const Args& args);
int Stats(const Args& args);
int Region(const Args& args);
int Status(const Args& args);
int Mend(const Args& args);
int Renew(const Args& args);
int Shm(const Args& args);

// Prints "oxlog COMMAND: message (try 'oxlog COMMAND --help')" to stderr.
int UsageError(const char* command, const std::string& message);

// Prints "oxlog COMMAND: message" to stderr and returns `exit_code`.
int Complain(const char* command, const std::string& message, int exit_code);

// Prints a help text; exit 0, or 2 when it could not be written.
int PrintHelp(const char* text);

// printf into a string.
std::string Format(const char* format, ...);

std::string Show(const std::u16string& text);

// One record as a line of text or of JSON; `number` counts from 1.
std::string EventRecordLine(const oravex::LogRecord& record,
                            std::int64_t number, bool json);
std::string ReservationRecordLine(const oravex::ReservationRecord& record,
                                  std::int64_t number, bool json);

const char* EventKindName(std::int32_t kind);

// A raw stamp with its UTC date and time beside it.
std::string StampText(std::int64_t stamp);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_COMMANDS_H_
