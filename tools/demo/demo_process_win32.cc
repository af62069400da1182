#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "demo_process.h"
#include "start_self_win32.h"

namespace oravex_demo {
namespace {

// Exit code of a side that the parent had to kill; NTSTATUS error severity,
// so it never reads as a side's own exit code.
constexpr UINT kKilledExitCode = 0xC000013AU;

// The length -1 makes both calls count the terminating zero: "ab" needs 3 bytes and is cut back to
// 2. A count of 0 is a failure and 1 an empty text, and both give an empty string.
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
  // The conversion rejects a length of 0, so empty text is answered here.
  if (text.empty()) return std::wstring();
  int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), units);
  return out;
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Without a parsed command line the program runs as if it had been given no arguments.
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
    // Ends and closes the child held so far, whose handle the next line overwrites.
    Kill();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const std::vector<std::string>& args) {
  if (handle_ != 0) return false;
  std::vector<std::wstring> words;
  for (const std::string& arg : args) words.push_back(Wide(arg));
  // The sides write to the parent's console; nothing else is inherited.
  HANDLE process = oravex_start_self::StartSelf(words, /*attempts=*/1);
  if (process == nullptr) return false;
  handle_ = reinterpret_cast<std::intptr_t>(process);
  return true;
}

bool ChildProcess::Wait(std::uint32_t timeout_ms, int* exit_code) {
  if (handle_ == 0) return false;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  DWORD waited = ::WaitForSingleObject(process, timeout_ms);
  // The handle stays open after a timeout, so the caller can wait again.
  if (waited == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  // An exit code with both top bits set is an NTSTATUS error, as a crash leaves: 0xC0000005
  // becomes -1, while 3 stays 3. A failed wait or query also gives -1.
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
  // Cleared first, so a second Kill or the destructor finds nothing to do. Termination is only
  // requested by the call below, hence the wait before the handle is closed.
  handle_ = 0;
  ::TerminateProcess(process, kKilledExitCode);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

bool StdoutIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

int ReportedTerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE),
                                    &info)) {
    return 0;
  }
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 0;
}

std::uint32_t ProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace oravex_demo
