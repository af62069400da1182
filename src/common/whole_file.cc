/*
 * Creates a file or extends one through the platform table, treating a short write as a failure.
 * Creation works on a temporary file that is placed last, while an append works on the live file
 * and has to undo a failed write itself.
 */
#include "common/whole_file.h"

#include "platform/handle_owners.h"

namespace oravex {

PlatformStatus CreateWholeFile(const char16_t* path, const void* bytes,
                               std::uint32_t count) {
  UniqueFile file;
  if (platform::CreateTemporaryFile(path, file.out()) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;
  }
  std::uint32_t written = 0;
  // The flush comes before PlaceFile, so the final name is not given to bytes that may not have
  // reached the disk.
  if (platform::Write(file.get(), bytes, count, &written) !=
          PlatformStatus::kOk ||
      written != count ||
      platform::Flush(file.get()) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;  // closing removes the temporary file
  }
  const PlatformStatus placed = platform::PlaceFile(file.get(), path);
  // Losing the race to another creator counts as success, so the caller cannot assume the file
  // holds its own bytes.
  return placed == PlatformStatus::kAlreadyExists ? PlatformStatus::kOk
                                                  : placed;
}

PlatformStatus AppendWhole(NativeHandle file, std::int64_t end,
                           const void* bytes, std::uint32_t count) {
  if (platform::ReserveSpace(file, end, count) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;
  }
  std::uint32_t written = 0;
  if (platform::Write(file, bytes, count, &written) == PlatformStatus::kOk &&
      written == count) {
    return PlatformStatus::kOk;
  }
  // A failed write may have left some bytes too.
  if (platform::Truncate(file, end) == PlatformStatus::kOk) {
    (void)platform::Flush(file);
  }
  return PlatformStatus::kFailed;
}

}  // namespace oravex
