/*
 * Builds a platform table whose file, mutex and region operations forward to one process-wide
 * MemoryVolume. InstallMemoryPlatform hands that table to the library; ResetMemoryFiles and
 * PutFile set the files up for an input, and GetFile reads the result back. Operations that begin
 * with BeforeStep run the optional hook first, so the volume acts on whatever the hook has just
 * changed. Volume, clock and hook are globals without a lock, so all calls must come from one
 * thread.
 */
#include "memory_platform.h"

#include "support/memory_volume.h"

namespace oravex_fuzz {
namespace {

using oravex::DirectoryOwner;
using oravex::FileDisposition;
using oravex::FileIdentity;
using oravex::FilePurpose;
using oravex::NativeHandle;
using oravex::NativePlatform;
using oravex::PlatformStatus;
using oravex_test::MemoryVolume;

constexpr std::uint64_t kFirstStamp = 0x01DC000000000000ull;

MemoryVolume& TheVolume() {
  // Outlives every static destructor.
  static MemoryVolume* volume = new MemoryVolume;
  return *volume;
}

// The stamp the next reading returns: after a reset the first reading gives kFirstStamp and the
// second kFirstStamp + 1.
std::uint64_t g_clock = kFirstStamp;

// Stays set while the hook runs, so a hook that calls one of the operations that begin with
// BeforeStep enters itself again and must end that recursion itself.
void (*g_before_step)() = nullptr;

// Where another process could write a region in the middle of a call.
void BeforeStep() {
  if (g_before_step != nullptr) g_before_step();
}

PlatformStatus MakeDirectory(const char16_t* path, DirectoryOwner) {
  return TheVolume().CreateDirectory(path);
}

PlatformStatus OpenFile(const char16_t* path, FilePurpose purpose,
                        FileDisposition disposition, NativeHandle* file,
                        bool* created) {
  BeforeStep();
  return TheVolume().OpenFile(path, purpose, disposition, file, created);
}

PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  BeforeStep();
  return TheVolume().GetFileSize(file, size);
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  BeforeStep();
  return TheVolume().SetFilePosition(file, offset);
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  BeforeStep();
  return TheVolume().ReadFile(file, buffer, count, done);
}

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  BeforeStep();
  return TheVolume().WriteFile(file, buffer, count, done);
}

PlatformStatus FlushFile(NativeHandle file) {
  BeforeStep();
  // No second copy exists to write out, so a flush only reports whether the handle belongs to a
  // file of the volume.
  return TheVolume().FileOf(file) != nullptr ? PlatformStatus::kOk
                                             : PlatformStatus::kFailed;
}

PlatformStatus GetFileIdentity(NativeHandle file, FileIdentity* identity) {
  return TheVolume().GetFileIdentity(file, identity);
}

void CloseFile(NativeHandle file) { TheVolume().CloseFile(file); }

// Nothing stays open between calls: a suspended file is closed, and its
// owner opens it afresh.
void SuspendFile(NativeHandle* file) {
  CloseFile(*file);
  *file = oravex::kNoHandle;
}
// Always answers kNotFound, which sends the owner back to opening by path. A handle not suspended
// before is closed here, so none is left behind.
PlatformStatus ResumeFile(NativeHandle* file, const char16_t*) {
  SuspendFile(file);
  return PlatformStatus::kNotFound;
}

// The range is not passed on, so the answer cannot depend on how much space is asked for.
PlatformStatus ReserveFileSpace(NativeHandle file, std::int64_t,
                                std::uint32_t) {
  BeforeStep();
  return TheVolume().ReserveFileSpace(file);
}

PlatformStatus TruncateFile(NativeHandle file, std::int64_t size) {
  BeforeStep();
  return TheVolume().TruncateFile(file, size);
}

PlatformStatus CreateTemporaryFile(const char16_t*, NativeHandle* file) {
  return TheVolume().CreateTemporaryFile(file);
}

PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  return TheVolume().PlaceFile(file, path);
}

// The name is dropped, so the volume cannot match two mutexes by name; shared regions do pass
// theirs, as RegionBytes looks them up by it.
PlatformStatus CreateNamedMutex(const char16_t*, NativeHandle* mutex) {
  return TheVolume().CreateMutex(mutex);
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t) {
  BeforeStep();
  return TheVolume().WaitMutex(mutex);
}

// There is no ownership to give up; the call exists as a point where the hook can run.
void ReleaseMutex(NativeHandle) { BeforeStep(); }

void CloseMutex(NativeHandle mutex) { TheVolume().CloseMutex(mutex); }
void SuspendMutex(NativeHandle* mutex) {
  CloseMutex(*mutex);
  *mutex = oravex::kNoHandle;
}
PlatformStatus ResumeMutex(NativeHandle* mutex) {
  SuspendMutex(mutex);
  return PlatformStatus::kNotFound;
}

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  return TheVolume().CreateSharedRegion(name, size, mapping);
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  return TheVolume().MapSharedRegion(mapping, size, view);
}

// Nothing outside the library shortens a region in memory.
PlatformStatus CheckSharedRegion(NativeHandle) { return PlatformStatus::kOk; }

void UnmapSharedRegion(void* view, std::uint32_t) {
  TheVolume().UnmapSharedRegion(view);
}

void CloseSharedRegion(NativeHandle mapping) {
  TheVolume().CloseSharedRegion(mapping);
}

PlatformStatus GetFullPath(const char16_t* path, char16_t* buffer,
                           std::uint32_t buffer_units, std::uint32_t* length) {
  return NativePlatform().get_full_path(path, buffer, buffer_units, length);
}

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[oravex::kSha256Size]) {
  return NativePlatform().sha256(data, size, digest);
}

// A clock that moves on every reading and starts again with every input.
std::uint64_t SystemTime() { return g_clock++; }

// The same code comes back whichever operation failed, and even when none did.
std::uint32_t LastError() { return MemoryVolume::kFailureCode; }

// The included list expands the macro once per operation, so each operation listed there needs a
// function of that name in this file, with a signature that fits its slot.
oravex::PlatformOps MakeTable() {
  oravex::PlatformOps ops;
  // Each slot takes the function named after it above.
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  ops.slot = Name;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  return ops;
}

}  // namespace

void SetBeforeStepHook(void (*hook)()) { g_before_step = hook; }

const oravex::PlatformOps& MemoryPlatform() {
  // Static because SetPlatform receives its address, which has to stay valid after this function
  // returns.
  static const oravex::PlatformOps table = MakeTable();
  return table;
}

void InstallMemoryPlatform() { oravex::SetPlatform(&MemoryPlatform()); }

// The hook is not cleared here; a target that wants none for the next input must set it to null.
void ResetMemoryFiles() {
  TheVolume().ForgetFiles();
  g_clock = kFirstStamp;
}

void PutFile(const std::u16string& path, const std::string& bytes,
             bool new_identity) {
  TheVolume().PutFile(path, bytes, new_identity);
}

bool GetFile(const std::u16string& path, std::string* bytes) {
  auto& files = TheVolume().files();
  auto it = files.find(path);
  // A missing path leaves *bytes as it was.
  if (it == files.end()) return false;
  *bytes = it->second->bytes;
  return true;
}

void RemoveMemoryFile(const std::u16string& path) {
  // Directories are held apart from files, so a directory at this path remains, and an absent path
  // is no error.
  TheVolume().files().erase(path);
}

bool MemoryPathExists(const std::u16string& path) {
  return TheVolume().files().count(path) != 0 ||
         TheVolume().directories().count(path) != 0;
}

std::uint8_t* RegionBytes(const std::u16string& name) {
  return TheVolume().RegionBytes(name);
}

}  // namespace oravex_fuzz
