// Standard output whose every write is checked. A failed write, flush or
// close is remembered with the system's reason, so that the program ends
// with exit 2 instead of claiming output it never delivered.
#ifndef ORAVEX_TOOLS_OXLOG_PRINTER_H_
#define ORAVEX_TOOLS_OXLOG_PRINTER_H_

#include <string>

namespace oxlog {

// Writes `text` and a newline to standard output. False once any write has
// failed; nothing more is written then.
bool PrintLine(const std::string& text);

// Writes pending output to the device; false when that fails.
bool FlushOutput();

// True once a write or flush has failed.
bool OutputFailed();

// Flushes and closes standard output. False when anything written to it
// since the start was not delivered; *reason then says why.
bool FinishOutput(std::string* reason);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_PRINTER_H_
