// A platform table for tests that wraps the native one: any operation can be
// made to fail at its n-th call, once (transient), for a run of calls or
// from then on (persistent), several operations at once; every call is
// counted, and the call sequence can be
// recorded together with a value that the test samples at each call.
// Installing it swaps the table; destroying it restores the native one.
#ifndef ORAVEX_TESTS_SUPPORT_FAULT_PLATFORM_H_
#define ORAVEX_TESTS_SUPPORT_FAULT_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace oravex_test {

// One per platform operation, k + its Name.
enum class FaultOp : int {
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  k##Name,
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  kCount,
};

// The operation's slot in the table ("open_file").
const char* FaultOpName(FaultOp op);

// How an armed call fails.
enum class FaultKind {
  kFail,       // reports kFailed; nothing reaches the OS. An operation
               // without a status (a close, the clock) is only counted
  kNotFound,   // reports kNotFound
  kShortWrite, // write_file: half of the bytes are written, reported kOk
  kTornWrite,  // write_file: half of the bytes are written, reported kFailed
  kTimedOut,   // wait_mutex: not obtained
  kAbandoned,  // wait_mutex: obtained, reported as abandoned
  kCrash,      // ends the process at once, before the call, as a kill would
  kSharingViolation,  // open_file: another open holds the file
  kOutOfMemory,  // throws std::bad_alloc, as a call that cannot allocate
};

// The exit code of a process ended by a kCrash fault.
constexpr int kCrashExitCode = 77;

struct PlatformCall {
  FaultOp op;
  oravex::NativeHandle handle;  // file or mutex, where the call has one
  std::uint32_t count;          // bytes asked for by reads and writes
  std::u16string path;          // opens and directory creations
  std::int64_t sample;          // the test's probe, taken before the call
  bool failed;                  // the call was made to fail
};

class FaultPlatform {
 public:
  // Installs the table; at most one is installed at a time.
  FaultPlatform();
  ~FaultPlatform();
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  // Makes the nth call of `op` from now on (1 = the next one) fail as
  // `kind`; persistent faults also fail every later call of `op`. Faults
  // armed for other operations stay armed.
  void Arm(FaultOp op, int nth, FaultKind kind, bool persistent);
  // The same for `times` calls in a row from the nth on.
  void ArmRun(FaultOp op, int nth, FaultKind kind, int times);
  void Disarm();
  // Number of faults injected since the last Arm.
  int Fired() const;

  int Calls(FaultOp op) const;
  void ResetCounts();

  // Records every call from now on; `probe`, when set, is sampled before
  // each call (for instance a counter of the region).
  void StartRecording(std::function<std::int64_t()> probe = nullptr);
  std::vector<PlatformCall> StopRecording();

  // Runs `hook` before every call from now on, outside the table's lock,
  // so that a test can change the region between two steps of a call as
  // another process could; null removes it.
  void BeforeEachCall(std::function<void(FaultOp)> hook);

  // Called by the table's entries.
  bool Enter(FaultOp op, oravex::NativeHandle handle, std::uint32_t count,
             const char16_t* path, FaultKind* kind);

 private:
  mutable std::mutex mutex_;
  struct Armed {
    int countdown = 0;    // calls until the next fault; 0 when not armed
    int faults_left = 0;  // that fault included; -1 for no end
    FaultKind kind = FaultKind::kFail;
  };
  int calls_[static_cast<int>(FaultOp::kCount)] = {};
  Armed armed_[static_cast<int>(FaultOp::kCount)] = {};
  int fired_ = 0;
  bool recording_ = false;
  std::function<std::int64_t()> probe_;
  std::function<void(FaultOp)> hook_;
  std::vector<PlatformCall> record_;
  oravex::PlatformOps table_;
};

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_FAULT_PLATFORM_H_
