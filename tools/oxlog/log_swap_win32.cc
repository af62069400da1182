// Windows: a hard link for the second name, and MoveFileExW replacing the
// old name with write-through, which returns once the rename is on the
// disk. NTFS commits its metadata in one ordered journal, so the link made
// before is durable no later than the rename; a folder needs no flush.
#include <windows.h>

#include "log_swap.h"
#include "output.h"

namespace oxlog {
namespace {

LPCWSTR Wide(const std::u16string& path) {
  return reinterpret_cast<LPCWSTR>(path.c_str());
}

bool LinkFile(const std::u16string& existing, const std::u16string& name,
              std::string* reason) {
  if (::CreateHardLinkW(Wide(name), Wide(existing), nullptr)) return true;
  *reason = OsReason(::GetLastError());
  return false;
}

bool RenameOver(const std::u16string& from, const std::u16string& to,
                std::string* reason) {
  if (::MoveFileExW(Wide(from), Wide(to),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *reason = OsReason(::GetLastError());
  return false;
}

bool FlushFolder(const std::u16string&, std::string*) { return true; }

}  // namespace

const SwapSteps& NativeSwapSteps() {
  static const SwapSteps steps = {LinkFile, RenameOver, FlushFolder};
  return steps;
}

}  // namespace oxlog
