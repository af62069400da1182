// Windows: arguments come from the UTF-16 command line; the region is the
// mapping "Local\VYN10_MAP_<channel>" of the caller's session, opened for
// reading only.
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include "tool_os.h"

namespace oxlog {

bool CommandLine(int, char**, std::vector<std::u16string>* args) {
  args->clear();
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return false;
  for (int i = 1; i < count; ++i) {
    const wchar_t* arg = argv[i];
    args->emplace_back(reinterpret_cast<const char16_t*>(arg));
  }
  ::LocalFree(argv);
  return true;
}

void PrepareConsole() { ::SetConsoleOutputCP(CP_UTF8); }

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

RegionView::~RegionView() {
  if (state_ != nullptr) ::UnmapViewOfFile(state_);
  if (mapping_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(mapping_));
}

RegionStatus RegionView::Open(const std::u16string& channel) {
  std::u16string name = u"Local\\VYN10_MAP_" + channel;
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, /*bInheritHandle=*/FALSE,
                                      reinterpret_cast<LPCWSTR>(name.c_str()));
  if (mapping == nullptr) {
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? RegionStatus::kNotFound
                                                    : RegionStatus::kFailed;
  }
  mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, /*dwFileOffsetHigh=*/0,
                               /*dwFileOffsetLow=*/0, oravex::kChannelStateSize);
  if (view == nullptr) return RegionStatus::kTooSmall;
  state_ = static_cast<const oravex::ChannelState*>(view);
  return RegionStatus::kOk;
}

}  // namespace oxlog
