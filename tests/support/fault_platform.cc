#include "support/fault_platform.h"

#include <cstdlib>
#include <new>

namespace oravex_test {
namespace {

using oravex::FileAccess;
using oravex::FileDisposition;
using oravex::FileIdentity;
using oravex::FileShare;
using oravex::NativeHandle;
using oravex::NativePlatform;
using oravex::PlatformStatus;

// The table's entries are plain functions, so they reach the installed
// instance through this one pointer.
FaultPlatform* g_installed = nullptr;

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

bool Enter(FaultOp op, FaultKind* kind, NativeHandle handle = 0,
           std::uint32_t count = 0, const char16_t* path = nullptr) {
  const bool fail = g_installed->Enter(op, handle, count, path, kind);
  // No destructor, no flush of anything: what the system closes is all.
  if (fail && *kind == FaultKind::kCrash) std::_Exit(kCrashExitCode);
  return fail;
}

PlatformStatus CreateDirectory(const char16_t* path,
                               oravex::DirectoryOwner owner) {
  FaultKind kind;
  if (Enter(FaultOp::kCreateDirectory, &kind, 0, 0, path)) {
    return StatusOf(kind);
  }
  return NativePlatform().create_directory(path, owner);
}

PlatformStatus OpenFile(const char16_t* path, FileAccess access,
                        FileShare share, FileDisposition disposition,
                        NativeHandle* file, bool* created) {
  FaultKind kind;
  if (Enter(FaultOp::kOpenFile, &kind, 0, 0, path)) return StatusOf(kind);
  return NativePlatform().open_file(path, access, share, disposition, file,
                                    created);
}

PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  FaultKind kind;
  if (Enter(FaultOp::kGetFileSize, &kind, file)) return StatusOf(kind);
  return NativePlatform().get_file_size(file, size);
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  FaultKind kind;
  if (Enter(FaultOp::kSetFilePosition, &kind, file)) return StatusOf(kind);
  return NativePlatform().set_file_position(file, offset);
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  FaultKind kind;
  if (Enter(FaultOp::kReadFile, &kind, file, count)) return StatusOf(kind);
  return NativePlatform().read_file(file, buffer, count, done);
}

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  FaultKind kind;
  if (!Enter(FaultOp::kWriteFile, &kind, file, count)) {
    return NativePlatform().write_file(file, buffer, count, done);
  }
  if (kind != FaultKind::kShortWrite && kind != FaultKind::kTornWrite) {
    return StatusOf(kind);
  }
  // Half of the bytes reach the file, as when the disk fills mid-write.
  PlatformStatus status =
      NativePlatform().write_file(file, buffer, count / 2, done);
  if (kind == FaultKind::kTornWrite) return PlatformStatus::kFailed;
  return status;
}

PlatformStatus FlushFile(NativeHandle file) {
  FaultKind kind;
  if (Enter(FaultOp::kFlushFile, &kind, file)) return StatusOf(kind);
  return NativePlatform().flush_file(file);
}

PlatformStatus GetFileIdentity(NativeHandle file, FileIdentity* identity) {
  FaultKind kind;
  if (Enter(FaultOp::kGetFileIdentity, &kind, file)) return StatusOf(kind);
  return NativePlatform().get_file_identity(file, identity);
}

void CloseFile(NativeHandle file) {
  FaultKind kind;
  (void)Enter(FaultOp::kCloseFile, &kind, file);
  NativePlatform().close_file(file);
}

void KeepFile(NativeHandle file) {
  FaultKind kind;
  (void)Enter(FaultOp::kKeepFile, &kind, file);
  NativePlatform().keep_file(file);
}

PlatformStatus ReserveFileSpace(NativeHandle file, std::int64_t offset,
                                std::uint32_t count) {
  FaultKind kind;
  if (Enter(FaultOp::kReserveFileSpace, &kind, file, count)) {
    return StatusOf(kind);
  }
  return NativePlatform().reserve_file_space(file, offset, count);
}

PlatformStatus TruncateFile(NativeHandle file, std::int64_t size) {
  FaultKind kind;
  if (Enter(FaultOp::kTruncateFile, &kind, file)) return StatusOf(kind);
  return NativePlatform().truncate_file(file, size);
}

PlatformStatus CreateTemporaryFile(const char16_t* path, NativeHandle* file) {
  FaultKind kind;
  if (Enter(FaultOp::kCreateTemporaryFile, &kind, 0, 0, path)) {
    return StatusOf(kind);
  }
  return NativePlatform().create_temporary_file(path, file);
}

PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  FaultKind kind;
  if (Enter(FaultOp::kPlaceFile, &kind, file, 0, path)) return StatusOf(kind);
  return NativePlatform().place_file(file, path);
}

PlatformStatus CreateMutex(const char16_t* name, NativeHandle* mutex) {
  FaultKind kind;
  if (Enter(FaultOp::kCreateMutex, &kind, 0, 0, name)) return StatusOf(kind);
  return NativePlatform().create_mutex(name, mutex);
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t timeout_ms) {
  FaultKind kind;
  if (!Enter(FaultOp::kWaitMutex, &kind, mutex)) {
    return NativePlatform().wait_mutex(mutex, timeout_ms);
  }
  if (kind != FaultKind::kAbandoned) return StatusOf(kind);
  // An abandoned wait owns the mutex, so the caller must release it.
  PlatformStatus status = NativePlatform().wait_mutex(mutex, timeout_ms);
  return status == PlatformStatus::kOk ? PlatformStatus::kAbandoned : status;
}

void ReleaseMutex(NativeHandle mutex) {
  FaultKind kind;
  (void)Enter(FaultOp::kReleaseMutex, &kind, mutex);
  NativePlatform().release_mutex(mutex);
}

void CloseMutex(NativeHandle mutex) {
  FaultKind kind;
  (void)Enter(FaultOp::kCloseMutex, &kind, mutex);
  NativePlatform().close_mutex(mutex);
}

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  FaultKind kind;
  if (Enter(FaultOp::kCreateSharedRegion, &kind, 0, 0, name)) {
    return StatusOf(kind);
  }
  return NativePlatform().create_shared_region(name, size, mapping);
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  FaultKind kind;
  if (Enter(FaultOp::kMapSharedRegion, &kind, mapping)) return StatusOf(kind);
  return NativePlatform().map_shared_region(mapping, size, view);
}

PlatformStatus CheckSharedRegion(NativeHandle mapping) {
  FaultKind kind;
  if (Enter(FaultOp::kCheckSharedRegion, &kind, mapping)) {
    return StatusOf(kind);
  }
  return NativePlatform().check_shared_region(mapping);
}

void UnmapSharedRegion(void* view, std::uint32_t size) {
  FaultKind kind;
  (void)Enter(FaultOp::kUnmapSharedRegion, &kind);
  NativePlatform().unmap_shared_region(view, size);
}

void CloseSharedRegion(NativeHandle mapping) {
  FaultKind kind;
  (void)Enter(FaultOp::kCloseSharedRegion, &kind, mapping);
  NativePlatform().close_shared_region(mapping);
}

PlatformStatus GetFullPath(const char16_t* path, char16_t* buffer,
                           std::uint32_t buffer_units, std::uint32_t* length) {
  FaultKind kind;
  if (Enter(FaultOp::kGetFullPath, &kind, 0, 0, path)) return StatusOf(kind);
  return NativePlatform().get_full_path(path, buffer, buffer_units, length);
}

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[oravex::kSha256Size]) {
  FaultKind kind;
  if (Enter(FaultOp::kSha256, &kind)) return StatusOf(kind);
  return NativePlatform().sha256(data, size, digest);
}

std::uint64_t SystemTime() { return NativePlatform().system_time(); }
std::uint32_t LastError() { return NativePlatform().last_error(); }

}  // namespace

const char* FaultOpName(FaultOp op) {
  static const char* const kNames[] = {
      "create_directory",     "open_file",       "get_file_size",
      "set_file_position",    "read_file",       "write_file",
      "flush_file",           "get_file_identity", "close_file",
      "keep_file",            "reserve_file_space", "truncate_file",
      "create_temporary_file", "place_file",
      "create_mutex",         "wait_mutex",      "release_mutex",
      "close_mutex",          "create_shared_region", "map_shared_region",
      "check_shared_region",  "unmap_shared_region",  "close_shared_region", "get_full_path",
      "sha256"};
  static_assert(sizeof kNames / sizeof kNames[0] ==
                    static_cast<std::size_t>(FaultOp::kCount),
                "a name for every operation");
  return kNames[static_cast<int>(op)];
}

FaultPlatform::FaultPlatform() {
  table_ = NativePlatform();
  table_.create_directory = CreateDirectory;
  table_.open_file = OpenFile;
  table_.get_file_size = GetFileSize;
  table_.set_file_position = SetFilePosition;
  table_.read_file = ReadFile;
  table_.write_file = WriteFile;
  table_.flush_file = FlushFile;
  table_.get_file_identity = GetFileIdentity;
  table_.close_file = CloseFile;
  table_.keep_file = KeepFile;
  table_.reserve_file_space = ReserveFileSpace;
  table_.truncate_file = TruncateFile;
  table_.create_temporary_file = CreateTemporaryFile;
  table_.place_file = PlaceFile;
  table_.create_mutex = CreateMutex;
  table_.wait_mutex = WaitMutex;
  table_.release_mutex = ReleaseMutex;
  table_.close_mutex = CloseMutex;
  table_.create_shared_region = CreateSharedRegion;
  table_.map_shared_region = MapSharedRegion;
  table_.check_shared_region = CheckSharedRegion;
  table_.unmap_shared_region = UnmapSharedRegion;
  table_.close_shared_region = CloseSharedRegion;
  table_.get_full_path = GetFullPath;
  table_.sha256 = Sha256;
  table_.system_time = SystemTime;
  table_.last_error = LastError;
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
  armed_[static_cast<int>(op)] = Armed{nth, times, kind};
  fired_ = 0;
}

void FaultPlatform::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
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
    hook = hook_;
  }
  if (hook) hook(op);
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[static_cast<int>(op)];
  bool fail = false;
  Armed& armed = armed_[static_cast<int>(op)];
  if (armed.countdown > 0 && --armed.countdown == 0) {
    fail = true;
    *kind = armed.kind;
    ++fired_;
    if (armed.faults_left != 1) {
      armed.countdown = 1;  // the next call fails too
      if (armed.faults_left > 0) --armed.faults_left;
    }
  }
  if (recording_) {
    record_.push_back(PlatformCall{op, handle, count,
                                   path != nullptr ? std::u16string(path)
                                                   : std::u16string(),
                                   probe_ ? probe_() : 0, fail});
  }
  return fail;
}

}  // namespace oravex_test
