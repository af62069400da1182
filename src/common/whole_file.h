// The two ways both logs grow, so that a call never leaves part of its own
// bytes behind: a new log appears under its name only with its header, and
// an append leaves all of a record or none of it.
#ifndef ORAVEX_COMMON_WHOLE_FILE_H_
#define ORAVEX_COMMON_WHOLE_FILE_H_

#include <cstdint>

#include "platform/platform.h"

namespace oravex {

// Makes the file `path` holding exactly `bytes`, flushed, unless a file is
// there already, which is left as it is: written under a temporary name in
// the same directory, then given `path`. kOk when `path` now names a file,
// this one or the other; anything else leaves no file under `path`, except
// when only the flush of the new name failed.
PlatformStatus CreateWholeFile(const char16_t* path, const void* bytes,
                               std::uint32_t count);

// Space is reserved for this many records at a time, kept past the end of
// the file with its size unchanged: one reservation call per step rather
// than per append. A step of the channel's records is about 1 MiB.
constexpr std::int64_t kRecordsReservedAhead = 512;

// Writes `count` bytes (one record) in one write at the file position,
// which the caller has put at `end`, the file's size. The first record of a
// log, and each record that starts a step of kRecordsReservedAhead records'
// bytes or crosses into one, reserves the space up to the end of that step
// first, so a full disk fails that call before anything is written; the
// records after it in the step write into space already reserved. A write
// that still comes back short or fails (a log copied without its reserved
// space, say) is taken back by cutting the file to `end`. Those bytes are
// the call's own: nothing else can have read them while it held the log.
// kOk when all were written; not flushed.
PlatformStatus AppendWhole(NativeHandle file, std::int64_t end,
                           const void* bytes, std::uint32_t count);

}  // namespace oravex

#endif  // ORAVEX_COMMON_WHOLE_FILE_H_
