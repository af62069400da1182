// Files, directories, named mutexes and shared regions kept in this
// process's memory, with the semantics of the platform table (share modes,
// "created", a region that reads zero and goes with its last user). The
// fuzz targets' memory table and the crash table of the tests both put
// their entries over one of these. Single-threaded: mutexes are always
// free. Paths are whatever keys the table above gives it.
#ifndef ORAVEX_TESTS_SUPPORT_MEMORY_VOLUME_H_
#define ORAVEX_TESTS_SUPPORT_MEMORY_VOLUME_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/platform.h"

namespace oravex_test {

struct MemoryFile {
  std::string bytes;
  std::uint64_t id = 0;
};

class MemoryVolume {
 public:
  // The error code of every failure: there is no OS beneath to give one.
  // Bit 29 marks a code of an application's own on Windows, so that it
  // never reads as a system error there or as an errno.
  static constexpr std::uint32_t kFailureCode = 0x20000001;

  MemoryVolume() = default;
  MemoryVolume(const MemoryVolume&) = delete;
  MemoryVolume& operator=(const MemoryVolume&) = delete;

  // When set, a directory or file can only be made inside a directory that
  // exists (one without a separator in its path is at the root, which
  // always does).
  void set_parents_required(bool required) { parents_required_ = required; }

  oravex::PlatformStatus CreateDirectory(const std::u16string& path);
  oravex::PlatformStatus OpenFile(const std::u16string& path,
                                  oravex::FilePurpose purpose,
                                  oravex::FileDisposition disposition,
                                  oravex::NativeHandle* file, bool* created);
  oravex::PlatformStatus GetFileSize(oravex::NativeHandle file,
                                     std::int64_t* size);
  oravex::PlatformStatus SetFilePosition(oravex::NativeHandle file,
                                         std::int64_t offset);
  oravex::PlatformStatus ReadFile(oravex::NativeHandle file, void* buffer,
                                  std::uint32_t count, std::uint32_t* done);
  oravex::PlatformStatus WriteFile(oravex::NativeHandle file,
                                   const void* buffer, std::uint32_t count,
                                   std::uint32_t* done);
  oravex::PlatformStatus GetFileIdentity(oravex::NativeHandle file,
                                         oravex::FileIdentity* identity);
  void CloseFile(oravex::NativeHandle file);
  // Nothing runs out of space in memory.
  oravex::PlatformStatus ReserveFileSpace(oravex::NativeHandle file);
  oravex::PlatformStatus TruncateFile(oravex::NativeHandle file,
                                      std::int64_t size);
  // A file under no path: closing the handle unplaced drops it.
  oravex::PlatformStatus CreateTemporaryFile(oravex::NativeHandle* file);
  oravex::PlatformStatus PlaceFile(oravex::NativeHandle file,
                                   const std::u16string& path);

  oravex::PlatformStatus CreateMutex(oravex::NativeHandle* mutex);
  oravex::PlatformStatus WaitMutex(oravex::NativeHandle mutex);
  void CloseMutex(oravex::NativeHandle mutex);

  oravex::PlatformStatus CreateSharedRegion(const std::u16string& name,
                                            std::uint32_t size,
                                            oravex::NativeHandle* mapping);
  oravex::PlatformStatus MapSharedRegion(oravex::NativeHandle mapping,
                                         std::uint32_t size, void** view);
  // kOk while `mapping` is a live handle: nothing shortens a region here.
  oravex::PlatformStatus CheckSharedRegion(oravex::NativeHandle mapping);
  void UnmapSharedRegion(void* view);
  void CloseSharedRegion(oravex::NativeHandle mapping);

  // The open file behind `file`, or null; and the path it was opened by.
  MemoryFile* FileOf(oravex::NativeHandle file);
  const std::u16string* PathOf(oravex::NativeHandle file);

  std::map<std::u16string, std::shared_ptr<MemoryFile>>& files() {
    return files_;
  }
  std::set<std::u16string>& directories() { return directories_; }

  // Replaces the contents of `path`, creating it. `new_identity` makes it a
  // different file from the one at the path before (as a replace on disk).
  void PutFile(const std::u16string& path, const std::string& bytes,
               bool new_identity);
  // Forgets every file and directory and starts file identities again.
  void ForgetFiles();
  // Every handle becomes unknown and every region is discarded, as when
  // every process using the volume ends at once. Views already handed out
  // stay readable until unmapped.
  void ForgetHandles();

  // The bytes of the live region named `name`, or null.
  std::uint8_t* RegionBytes(const std::u16string& name);

 private:
  struct OpenFileEntry {
    std::shared_ptr<MemoryFile> file;
    std::u16string path;
    oravex::FileAccess access;
    oravex::FileShare share;
    std::int64_t position = 0;
    bool temporary = false;  // made by CreateTemporaryFile, not yet placed
  };
  struct Region {
    std::u16string name;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
    int users = 0;  // handles and views
  };

  bool ParentExists(const std::u16string& path) const;
  bool Conflicts(const MemoryFile* file, oravex::FileAccess access,
                 oravex::FileShare share) const;
  OpenFileEntry* Entry(oravex::NativeHandle file);
  void ReleaseRegionUse(const std::shared_ptr<Region>& region);

  bool parents_required_ = false;
  std::map<std::u16string, std::shared_ptr<MemoryFile>> files_;
  std::set<std::u16string> directories_;
  std::map<oravex::NativeHandle, OpenFileEntry> open_files_;
  std::set<oravex::NativeHandle> mutexes_;
  std::map<std::u16string, std::shared_ptr<Region>> regions_;
  std::map<oravex::NativeHandle, std::shared_ptr<Region>> region_handles_;
  // One entry per map call; a region mapped twice is listed twice.
  std::multimap<void*, std::shared_ptr<Region>> views_;
  // The bytes of the last discarded region, kept so that a new region of
  // the same size costs one fill with zeros rather than an allocation.
  std::unique_ptr<std::uint8_t[]> spare_;
  std::uint32_t spare_size_ = 0;
  // Never reused, not even after ForgetHandles, so that a stale handle
  // never names a new object.
  oravex::NativeHandle next_handle_ = 1;
  std::uint64_t next_file_id_ = 1;
};

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_MEMORY_VOLUME_H_
