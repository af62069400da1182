// A new file that appears under its name only once it is whole: it is
// written as the library writes a new log, into a temporary file beside the
// target, flushed, and placed under the target's name without replacing
// anything. Until then a failure leaves nothing under the target's name,
// and the temporary file goes with its handle.
#ifndef ORAVEX_TOOLS_OXLOG_NEW_FILE_H_
#define ORAVEX_TOOLS_OXLOG_NEW_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handle_owners.h"
#include "platform/platform.h"

namespace oxlog {

enum class NewFileFailure : std::int32_t {
  kNone,
  kExists,  // something is already there; it is never replaced
  kFolder,  // the target names a folder
  kSystem,  // a system call failed; reason() gives the system's text
};

class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() = default;

  [[nodiscard]] bool Create(const std::u16string& target);
  [[nodiscard]] bool Write(const void* bytes, std::size_t count);
  // Flushes the file and places it under the target's name; the folder's
  // entry is flushed too.
  [[nodiscard]] bool Commit();

  NewFileFailure failure() const { return failure_; }
  const std::string& reason() const { return reason_; }

 private:
  bool Fail(NewFileFailure failure, std::uint32_t code);

  oravex::UniqueFile file_;
  std::u16string target_;
  NewFileFailure failure_ = NewFileFailure::kNone;
  std::string reason_;
};

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_NEW_FILE_H_
