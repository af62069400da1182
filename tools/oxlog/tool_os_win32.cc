// Windows: arguments come from the UTF-16 command line.
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include "tool_os.h"

namespace oxlog {

bool CommandLine(int, char**, std::vector<std::u16string>* args) {
  args->clear();
  int count = 0;
  // The array and its strings are one block that LocalFree releases, so the loop copies each
  // string before that.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return false;
  for (int i = 1; i < count; ++i) {
    const wchar_t* arg = argv[i];
    // wchar_t is a 16-bit UTF-16 unit on Windows, so the cast changes only the type.
    args->emplace_back(reinterpret_cast<const char16_t*>(arg));
  }
  ::LocalFree(argv);
  return true;
}

void PrepareConsole() { ::SetConsoleOutputCP(CP_UTF8); }

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

}  // namespace oxlog
