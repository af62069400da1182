/*
 * Builds a new file in a temporary one and gives it its name last. Create, then Write as often as
 * needed, then Commit must run in that order, since they share one handle and the remembered
 * target. A step that fails returns false and leaves its kind and text in failure_ and reason_.
 */
#include "new_file.h"

#include <algorithm>

#include "log_file.h"
#include "output.h"

namespace oxlog {

using oravex::PlatformStatus;
namespace platform = oravex::platform;

bool NewFile::Fail(NewFileFailure failure, std::uint32_t code) {
  failure_ = failure;
  reason_ = failure == NewFileFailure::kExists   ? "it exists already"
            : failure == NewFileFailure::kFolder ? "it is a folder"
                                                 : OsReason(code);
  return false;
}

// This look at the target only gives an early answer. A file that appears there later is caught by
// PlaceFile in Commit, which also ends in kExists.
bool NewFile::Create(const std::u16string& target) {
  std::string reason;
  switch (KindOfPath(target, &reason)) {
    case PathKind::kMissing:
      break;
    case PathKind::kFolder:
      return Fail(NewFileFailure::kFolder, 0);
    case PathKind::kOther:
      return Fail(NewFileFailure::kExists, 0);
    case PathKind::kUnknown:
      failure_ = NewFileFailure::kSystem;
      reason_ = reason;
      return false;
  }
  target_ = target;
  if (platform::CreateTemporaryFile(target.c_str(), file_.out()) !=
      PlatformStatus::kOk) {
    return Fail(NewFileFailure::kSystem, platform::LastError());
  }
  return true;
}

bool NewFile::Write(const void* bytes, std::size_t count) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB when each call
    // writes in full.
    const auto chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(count, 1u << 30));
    std::uint32_t done = 0;
    if (platform::WriteFile(file_.get(), next, chunk, &done) !=
        PlatformStatus::kOk) {
      return Fail(NewFileFailure::kSystem, platform::LastError());
    }
    // Without this stop, a call that succeeds but writes nothing would repeat forever.
    if (done == 0) {
      failure_ = NewFileFailure::kSystem;
      reason_ = "the system wrote nothing";
      return false;
    }
    next += done;
    count -= done;
  }
  return true;
}

bool NewFile::Commit() {
  // Flushed before it is placed, so the name never stands for unflushed bytes.
  if (platform::FlushFile(file_.get()) != PlatformStatus::kOk) {
    return Fail(NewFileFailure::kSystem, platform::LastError());
  }
  switch (platform::PlaceFile(file_.get(), target_.c_str())) {
    case PlatformStatus::kOk:
      file_.Close();
      return true;
    case PlatformStatus::kAlreadyExists:
      return Fail(NewFileFailure::kExists, 0);
    default:
      return Fail(NewFileFailure::kSystem, platform::LastError());
  }
}

}  // namespace oxlog
