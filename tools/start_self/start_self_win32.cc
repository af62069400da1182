/*
 * Starts the running program again and returns a process handle that the caller has to close.
 * StartSelf gets the program's path from ModulePath, joins it and the arguments into one command
 * line through AppendQuoted, and calls CreateProcessW until it succeeds or the attempts run out.
 */
#include "start_self_win32.h"

namespace oravex_start_self {
namespace {

// MSVCRT's rules for splitting a command line: backslashes are literal
// unless they precede a quote, where they must be doubled.
void AppendQuoted(const std::wstring& word, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  line->push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows their role: one before a quote
    // becomes three, so that the quote stays literal, while the one in a\b stays single.
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD units = ::GetModuleFileNameW(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (units == 0) return std::wstring();
    // A path that does not fit is cut and fills the buffer, so only a smaller count proves it
    // whole; otherwise the buffer doubles.
    if (units < path.size()) {
      path.resize(units);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

HANDLE StartSelf(const std::vector<std::wstring>& args, int attempts) {
  const std::wstring program = ModulePath();
  if (program.empty()) return nullptr;
  std::wstring line;
  AppendQuoted(program, &line);
  for (const std::wstring& arg : args) AppendQuoted(arg, &line);

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof(process));
  bool started = false;
  for (int attempt = 0; attempt < attempts && !started; ++attempt) {
    if (attempt > 0) ::Sleep(50);
    // CreateProcessW may write into the command line, so it gets the string's own modifiable
    // buffer.
    started = ::CreateProcessW(program.c_str(), line.data(),
                               /*lpProcessAttributes=*/nullptr,
                               /*lpThreadAttributes=*/nullptr,
                               /*bInheritHandles=*/FALSE,
                               /*dwCreationFlags=*/0,
                               /*lpEnvironment=*/nullptr,
                               /*lpCurrentDirectory=*/nullptr, &startup,
                               &process) != 0;
  }
  if (!started) return nullptr;
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace oravex_start_self
