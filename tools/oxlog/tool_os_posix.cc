// POSIX: arguments are UTF-8; the region is the shared-memory object that
// the library names "/VYN10_MAP_<channel>", holding exactly the region's
// bytes from offset 0.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text16.h"
#include "tool_os.h"

namespace oxlog {

bool CommandLine(int argc, char** argv, std::vector<std::u16string>* args) {
  args->clear();
  for (int i = 1; i < argc; ++i) {
    std::u16string arg;
    if (!oravex::ToUtf16(argv[i], &arg)) return false;
    args->push_back(std::move(arg));
  }
  return true;
}

void PrepareConsole() {}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

RegionView::~RegionView() {
  if (state_ != nullptr) {
    ::munmap(const_cast<oravex::ChannelState*>(state_),
             oravex::kChannelStateSize);
  }
}

RegionStatus RegionView::Open(const std::u16string& channel) {
  std::string name;
  if (!oravex::ToUtf8(u"/VYN10_MAP_" + channel, &name)) {
    return RegionStatus::kFailed;
  }
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    return errno == ENOENT ? RegionStatus::kNotFound : RegionStatus::kFailed;
  }
  RegionStatus status = RegionStatus::kFailed;
  struct stat info;
  if (::fstat(fd, &info) == 0) {
    if (info.st_size < static_cast<off_t>(oravex::kChannelStateSize)) {
      status = RegionStatus::kTooSmall;
    } else {
      void* view = ::mmap(nullptr, oravex::kChannelStateSize, PROT_READ,
                          MAP_SHARED, fd, 0);
      if (view != MAP_FAILED) {
        state_ = static_cast<const oravex::ChannelState*>(view);
        status = RegionStatus::kOk;
      }
    }
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  return status;
}

}  // namespace oxlog
