#include "common/whole_file.h"

#include "platform/handle_owners.h"

namespace oravex {
namespace {

// How many bytes from `end` a record of `count` bytes written there must
// reserve first: 0 inside a step that an earlier record reserved, else up
// to the end of the step that holds its last byte. Steps are whole
// multiples of kRecordsReservedAhead records' bytes from offset 0; a log's
// first record (after a header shorter than a record) reserves the first.
std::int64_t BytesToReserve(std::int64_t end, std::uint32_t count) {
  const std::int64_t step = kRecordsReservedAhead * count;
  const std::int64_t last_step = (end + count - 1) / step;
  const bool first_record = end < count;
  if (!first_record && end % step != 0 && end / step == last_step) return 0;
  return (last_step + 1) * step - end;
}

}  // namespace

PlatformStatus CreateWholeFile(const char16_t* path, const void* bytes,
                               std::uint32_t count) {
  UniqueFile file;
  if (platform::CreateTemporaryFile(path, file.out()) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;
  }
  std::uint32_t written = 0;
  if (platform::WriteFile(file.get(), bytes, count, &written) !=
          PlatformStatus::kOk ||
      written != count ||
      platform::FlushFile(file.get()) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;  // closing removes the temporary file
  }
  const PlatformStatus placed = platform::PlaceFile(file.get(), path);
  return placed == PlatformStatus::kAlreadyExists ? PlatformStatus::kOk
                                                  : placed;
}

PlatformStatus AppendWhole(NativeHandle file, std::int64_t end,
                           const void* bytes, std::uint32_t count) {
  const std::int64_t reserve = BytesToReserve(end, count);
  if (reserve > 0 && platform::ReserveFileSpace(
                         file, end, static_cast<std::uint32_t>(reserve)) !=
                         PlatformStatus::kOk) {
    return PlatformStatus::kFailed;
  }
  std::uint32_t written = 0;
  if (platform::WriteFile(file, bytes, count, &written) ==
          PlatformStatus::kOk &&
      written == count) {
    return PlatformStatus::kOk;
  }
  // A failed write may have left some bytes too.
  if (platform::TruncateFile(file, end) == PlatformStatus::kOk) {
    (void)platform::FlushFile(file);
  }
  return PlatformStatus::kFailed;
}

}  // namespace oravex
