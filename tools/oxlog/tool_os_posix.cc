// POSIX: arguments are UTF-8.
#include <unistd.h>

#include "common/text16.h"
#include "tool_os.h"

namespace oxlog {

bool CommandLine(int argc, char** argv, std::vector<std::u16string>* args) {
  args->clear();
  for (int i = 1; i < argc; ++i) {
    std::u16string arg;
    // Stops at the first argument that does not convert; those before it stay in *args, so the
    // caller must heed the result.
    if (!oravex::ToUtf16(argv[i], &arg)) return false;
    args->push_back(std::move(arg));
  }
  return true;
}

void PrepareConsole() {}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace oxlog
