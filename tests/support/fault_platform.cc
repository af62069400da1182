/*
 * Puts a counting and failing step in front of the native platform. A call through the table
 * gathers a few facts from its arguments and passes them to FaultPlatform::Enter, which runs the
 * hook, counts the call, steps the countdown armed for that operation and adds to the record. On
 * its verdict the entry either reports a failure or forwards the arguments to the native slot. Two
 * operations, the file write and the mutex wait, have entries of their own because some of their
 * faults still do native work. Counters, armed faults and the record share one mutex.
 */
#include "support/fault_platform.h"

#include <cstdlib>
#include <new>
#include <type_traits>

namespace oravex_test {
namespace {

using oravex::NativeHandle;
using oravex::NativePlatform;
using oravex::PlatformStatus;

// The table's entries are plain functions, so they reach the installed
// instance through this one pointer.
FaultPlatform* g_installed = nullptr;

// Kinds without a case of their own, such as kFail, or kShortWrite armed on an open, come out as
// kFailed. kOutOfMemory leaves by exception, which passes through the table's entry to the caller.
PlatformStatus StatusOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNotFound:
      return PlatformStatus::kNotFound;
    case FaultKind::kTimedOut:
      return PlatformStatus::kTimedOut;
    case FaultKind::kSharingViolation:
      return PlatformStatus::kSharingViolation;
    case FaultKind::kOutOfMemory:
      throw std::bad_alloc();
    default:
      return PlatformStatus::kFailed;
  }
}

// What the record keeps of a call's arguments, found by their types: the
// first handle and the first path; a call that moves or reserves bytes
// also gives its count.
struct CallFacts {
  NativeHandle handle = 0;
  std::uint32_t count = 0;
  const char16_t* path = nullptr;
  bool has_handle = false;
  bool has_count = false;
};

constexpr bool CountsBytes(FaultOp op) {
  return op == FaultOp::kReadFile || op == FaultOp::kWriteFile ||
         op == FaultOp::kReserveFileSpace;
}

// Runs once per argument, in order, and the branch is chosen at compile time by the argument's
// exact type. Types outside the three branches, such as buffers and out pointers, leave the facts
// unchanged.
template <typename Argument>
void Note(FaultOp op, const Argument& argument, CallFacts* facts) {
  if constexpr (std::is_same_v<Argument, NativeHandle>) {
    if (!facts->has_handle) facts->handle = argument;
    facts->has_handle = true;
  } else if constexpr (std::is_same_v<Argument, const char16_t*>) {
    if (facts->path == nullptr) facts->path = argument;
  } else if constexpr (std::is_same_v<Argument, std::uint32_t>) {
    if (CountsBytes(op) && !facts->has_count) facts->count = argument;
    facts->has_count = true;
  }
}

// `*kind` is written only when the result is true, so callers must not read it after false.
template <typename... Arguments>
bool Enter(FaultOp op, FaultKind* kind, const Arguments&... arguments) {
  CallFacts facts;
  (Note(op, arguments, &facts), ...);
  const bool fail =
      g_installed->Enter(op, facts.handle, facts.count, facts.path, kind);
  // No destructor, no flush of anything: what the system closes is all.
  if (fail && *kind == FaultKind::kCrash) std::_Exit(kCrashExitCode);
  return fail;
}

// The entry of every operation: counted, recorded, and failed as armed.
// An operation without a status goes on to the native call all the same.
template <typename Slot>
struct Forwarding;

// The partial specialization takes the slot's function type apart into result and arguments.
// Operation and slot are template arguments, so Entry needs no state at run time and each instance
// fits a plain function pointer.
template <typename Result, typename... Arguments>
struct Forwarding<Result (*)(Arguments...)> {
  template <FaultOp op, Result (*oravex::PlatformOps::*slot)(Arguments...)>
  static Result Entry(Arguments... arguments) {
    FaultKind kind;
    if (Enter(op, &kind, arguments...)) {
      // Only a result of type PlatformStatus can carry the fault. For other results StatusOf is
      // not reached, so kOutOfMemory does not throw there either.
      if constexpr (std::is_same_v<Result, PlatformStatus>) {
        return StatusOf(kind);
      }
    }
    return (NativePlatform().*slot)(arguments...);
  }
};

// write_file and wait_mutex also fail in ways that reach the OS.

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  FaultKind kind;
  if (!Enter(FaultOp::kWriteFile, &kind, file, count)) {
    return NativePlatform().write_file(file, buffer, count, done);
  }
  // Faults other than the two partial writes never touch the file, and `*done` is left as the
  // caller had it.
  if (kind != FaultKind::kShortWrite && kind != FaultKind::kTornWrite) {
    return StatusOf(kind);
  }
  // Half of the bytes reach the file, as when the disk fills mid-write.
  PlatformStatus status =
      NativePlatform().write_file(file, buffer, count / 2, done);
  // The native status is dropped, but `*done` keeps what the native call stored. For a count of 5
  // the native write is asked for 2 bytes.
  if (kind == FaultKind::kTornWrite) return PlatformStatus::kFailed;
  return status;
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t timeout_ms) {
  FaultKind kind;
  if (!Enter(FaultOp::kWaitMutex, &kind, mutex)) {
    return NativePlatform().wait_mutex(mutex, timeout_ms);
  }
  if (kind != FaultKind::kAbandoned) return StatusOf(kind);
  // An abandoned wait owns the mutex, so the caller must release it.
  PlatformStatus status = NativePlatform().wait_mutex(mutex, timeout_ms);
  // Only a wait that obtained the mutex turns into kAbandoned. A timeout or failure passes
  // unchanged, since reporting it as abandoned would make the caller release a mutex it does not
  // own.
  return status == PlatformStatus::kOk ? PlatformStatus::kAbandoned : status;
}

}  // namespace

// The names are generated from the same list as the FaultOp enumerators, so an operation's value
// is its index here. kCount has no name and must not be passed.
const char* FaultOpName(FaultOp op) {
  static const char* const kNames[] = {
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
#slot,
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  };
  return kNames[static_cast<int>(op)];
}

FaultPlatform::FaultPlatform() {
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  table_.slot = Forwarding<decltype(oravex::PlatformOps::slot)>::Entry<      \
      FaultOp::k##Name, &oravex::PlatformOps::slot>;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  // These two must follow the generated assignments, which have just put the generic entries in
  // the same slots.
  table_.write_file = WriteFile;
  table_.wait_mutex = WaitMutex;
  // Set before the table goes live, because an entry dereferences this pointer on its first call.
  // The destructor undoes the two steps in the opposite order for the same reason.
  g_installed = this;
  oravex::SetPlatform(&table_);
}

FaultPlatform::~FaultPlatform() {
  oravex::SetPlatform(nullptr);
  g_installed = nullptr;
}

void FaultPlatform::Arm(FaultOp op, int nth, FaultKind kind, bool persistent) {
  ArmRun(op, nth, kind, persistent ? -1 : 1);
}

void FaultPlatform::ArmRun(FaultOp op, int nth, FaultKind kind, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces whatever was armed for this operation, while the count of fired faults restarts for
  // all operations together. An nth of 0 arms nothing, as Enter acts only on a positive countdown.
  armed_[static_cast<int>(op)] = Armed{nth, times, kind};
  fired_ = 0;
}

void FaultPlatform::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Call counts and the fired count stay readable after this.
  for (Armed& armed : armed_) armed = Armed{};
}

int FaultPlatform::Fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

int FaultPlatform::Calls(FaultOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<int>(op)];
}

void FaultPlatform::ResetCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int& calls : calls_) calls = 0;
}

void FaultPlatform::StartRecording(std::function<std::int64_t()> probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = true;
  probe_ = std::move(probe);
  record_.clear();
}

std::vector<PlatformCall> FaultPlatform::StopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = false;
  // Dropping the probe also releases whatever it captured, so it cannot outlive the recording.
  probe_ = nullptr;
  return std::move(record_);
}

void FaultPlatform::BeforeEachCall(std::function<void(FaultOp)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

bool FaultPlatform::Enter(FaultOp op, NativeHandle handle, std::uint32_t count,
                          const char16_t* path, FaultKind* kind) {
  std::function<void(FaultOp)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is taken under the lock and run after it is released, so the hook may call Arm, Calls
    // or BeforeEachCall without deadlock. It runs before the countdown is examined: a fault it
    // arms with nth 1 for this operation hits this very call.
    hook = hook_;
  }
  if (hook) hook(op);
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[static_cast<int>(op)];
  bool fail = false;
  Armed& armed = armed_[static_cast<int>(op)];
  // ArmRun with nth 3 and times 2: two calls lower the countdown from 3 to 1 and pass; the third
  // reaches 0 and fails, which sets the countdown back to 1 and faults_left to 1; the fourth fails
  // and leaves the countdown at 0; the fifth passes.
  if (armed.countdown > 0 && --armed.countdown == 0) {
    fail = true;
    *kind = armed.kind;
    ++fired_;
    // A faults_left of -1 is never lowered, so the countdown is set again after each fault until
    // Disarm or a new arming.
    if (armed.faults_left != 1) {
      armed.countdown = 1;  // the next call fails too
      if (armed.faults_left > 0) --armed.faults_left;
    }
  }
  if (recording_) {
    // The probe runs with the mutex held, unlike the hook, so it must not call this object's
    // locking methods or make platform calls through the table.
    record_.push_back(PlatformCall{op, handle, count,
                                   path != nullptr ? std::u16string(path)
                                                   : std::u16string(),
                                   probe_ ? probe_() : 0, fail});
  }
  return fail;
}

}  // namespace oravex_test
