#include "printer.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace oxlog {
namespace {

int g_failure = 0;  // errno of the first failed write, flush or close

bool Record(bool ok) {
  if (!ok && g_failure == 0) g_failure = errno != 0 ? errno : EIO;
  return ok;
}

}  // namespace

bool PrintLine(const std::string& text) {
  if (g_failure != 0) return false;
  errno = 0;
  return Record(std::fwrite(text.data(), 1, text.size(), stdout) ==
                    text.size() &&
                std::fputc('\n', stdout) != EOF);
}

bool FlushOutput() {
  if (g_failure != 0) return false;
  errno = 0;
  return Record(std::fflush(stdout) == 0);
}

bool OutputFailed() { return g_failure != 0; }

bool FinishOutput(std::string* reason) {
  FlushOutput();
  errno = 0;
  // Closing is where a file system that delays its errors reports them.
  Record(std::fclose(stdout) == 0);
  if (g_failure == 0) return true;
  *reason = std::generic_category().message(g_failure);
  return false;
}

}  // namespace oxlog
