// Helpers shared by the figure groups: temporary channels with a peer
// process, ASCII path conversions, durable-append and transaction floors.
#ifndef ORAVEX_BENCH_BENCH_SUPPORT_H_
#define ORAVEX_BENCH_BENCH_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>

#include "flush_split.h"
#include "oravex.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_bench {

using oravex_test::Ox;

// Temporary paths are ASCII on both platforms, so these are plain copies.
std::string Narrow(const std::u16string& text);
std::u16string Widen(const std::string& text);

std::u16string Join(const std::u16string& dir, const std::u16string& name);

// Waits up to `timeout_ms` for the peer of this process's open side to hold
// its ready marker; false on a failed OX_Info or at the time-out.
bool WaitForPeerReady(int timeout_ms);

// Waits up to `timeout_ms` for `path` to exist.
bool WaitForFile(const std::u16string& path, int timeout_ms);

// The floor of a durable append, on the log itself: `batch` records written
// at the end of the very file the library appends to, each flushed
// (fdatasync on POSIX), so that both pay alike for where on the disk the
// file's blocks lie; that differs between files of one directory by up to a
// fifth here. The records are valid, as another process would append them,
// and the library replays them at its next call, at a cost of a few
// microseconds per batch.
// `make_record` gives the record that goes at byte offset `offset`. The log
// is opened afresh for each batch, so it must be idle then.
struct OwnLogFloor {
  std::u16string path;
  std::function<std::string(std::int64_t offset)> make_record;
  bool Run(int batch);
  // `count` records as Run writes them, each split at its flush.
  bool Split(int count, FlushSplit* split);

 private:
  // A fresh exclusive open of the log, positioned at its end.
  bool OpenAtEnd(oravex::UniqueFile* file, std::int64_t* end);
};

// The floor of a channel transaction that finds nothing to replay: the
// calls every one must make. Mutex wait and release, open of an existing
// file with readers-only sharing, its size, a 24-byte read, close.
struct TransactionFloor {
  oravex::UniqueMutex mutex;
  std::u16string path;
  bool Open(const std::u16string& dir, const std::u16string& mutex_name);
  bool Run(int batch);
};

// A temporary channel whose side 2 is held open (and marked ready) by a
// child process. Open leaves side 1 open in this process; a process has one
// side open at a time, so several channels take turns with Detach and
// Attach.
struct TwoSidedChannel {
  std::u16string base_dir;
  std::u16string channel;
  std::u16string stop_path;  // the child closes its side when this exists
  oravex_test::Child peer;
  bool open = false;

  bool Open(const char* name_prefix);
  bool Attach();
  void Detach();
  std::u16string ChannelDir() const;
  ~TwoSidedChannel();
};

}  // namespace oravex_bench

#endif  // ORAVEX_BENCH_BENCH_SUPPORT_H_
