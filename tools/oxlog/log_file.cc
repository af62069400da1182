/*
 * Opens an existing log for reading through the platform layer and reads byte ranges from it at
 * explicit offsets. Open must succeed before ReadAt, which seeks on the handle that Open stored.
 */
#include "log_file.h"

namespace oxlog {

using oravex::PlatformStatus;
namespace platform = oravex::platform;

bool LogFile::Open(const std::u16string& path) {
  bool created = false;
  if (platform::OpenFile(path.c_str(), oravex::FileAccess::kRead,
                         oravex::FileShare::kReadWrite,
                         oravex::FileDisposition::kOpenExisting, file_.out(),
                         &created) != PlatformStatus::kOk) {
    return false;
  }
  return platform::FileSize(file_.get(), &size_) == PlatformStatus::kOk;
}

std::uint32_t LogFile::ReadAt(std::int64_t offset, void* buffer,
                              std::uint32_t count) {
  if (platform::Seek(file_.get(), offset) != PlatformStatus::kOk) return 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  // A single read may deliver less than asked for without being at the end.
  while (total < count) {
    std::uint32_t done = 0;
    // A failed read and the end of the file both end the loop, so the caller learns of either only
    // from a total below count.
    if (platform::Read(file_.get(), bytes + total, count - total, &done) !=
            PlatformStatus::kOk ||
        done == 0) {
      break;
    }
    total += done;
  }
  return total;
}

}  // namespace oxlog
