#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "demo_process.h"

namespace oravex_demo {
namespace {

// Exit code of a side that the parent had to kill; NTSTATUS error severity,
// so it never reads as a side's own exit code.
constexpr UINT kKilledExitCode = 0xC000013AU;

std::string Utf8(const wchar_t* text) {
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr,
                                    nullptr);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr,
                        nullptr);
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), units);
  return out;
}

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
    if (units < path.size()) {
      path.resize(units);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8(words[i]));
  ::LocalFree(words);
  return args;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(other.handle_) {
  other.handle_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const std::vector<std::string>& args) {
  if (handle_ != 0) return false;
  std::wstring program = ModulePath();
  if (program.empty()) return false;
  std::wstring line;
  AppendQuoted(program, &line);
  for (const std::string& arg : args) AppendQuoted(Wide(arg), &line);

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof(process));
  // The sides write to the parent's console; nothing else is inherited.
  if (!::CreateProcessW(program.c_str(), line.data(),
                        /*lpProcessAttributes=*/nullptr,
                        /*lpThreadAttributes=*/nullptr,
                        /*bInheritHandles=*/FALSE, /*dwCreationFlags=*/0,
                        /*lpEnvironment=*/nullptr,
                        /*lpCurrentDirectory=*/nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  return true;
}

bool ChildProcess::Wait(std::uint32_t timeout_ms, int* exit_code) {
  if (handle_ == 0) return false;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  DWORD waited = ::WaitForSingleObject(process, timeout_ms);
  if (waited == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  handle_ = 0;
  *exit_code = (!ended || (code & 0xC0000000U) == 0xC0000000U)
                   ? -1
                   : static_cast<int>(code);
  return true;
}

void ChildProcess::Kill() {
  if (handle_ == 0) return;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  handle_ = 0;
  ::TerminateProcess(process, kKilledExitCode);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

bool StdoutIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

int TerminalColumns() {
  const char* columns = std::getenv("COLUMNS");
  if (columns != nullptr) {
    int value = std::atoi(columns);
    if (value > 0) return value;
  }
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

std::uint32_t ProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace oravex_demo
