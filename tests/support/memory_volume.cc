/*
 * Keeps files, directories, mutexes and shared regions in memory behind calls shaped like the
 * platform's. Names and open handles are separate tables that share ownership of the file objects,
 * so a file's contents live as long as either a path or a handle refers to them. Opening checks
 * the requested access against the handles already open on the same file. Regions count their
 * handles and views as users and are discarded with the last one. Handles of each kind come from
 * one rising counter, so a number never stands for two objects.
 */
#include "support/memory_volume.h"

#include <cstring>

namespace oravex_test {
namespace {

using oravex::FileAccess;
using oravex::FileDisposition;
using oravex::FileIdentity;
using oravex::FilePurpose;
using oravex::FileShare;
using oravex::NativeHandle;
using oravex::PlatformStatus;

// Windows share-mode rules: an open must admit every open already there,
// and every open already there must admit it.
bool Admits(FileShare share, FileAccess access) {
  // Tells whether an open that shares as `share` tolerates another one with `access`. kRead
  // tolerates readers only.
  switch (share) {
    case FileShare::kNone:
      return false;
    case FileShare::kRead:
      return access == FileAccess::kRead;
    case FileShare::kReadWrite:
      return true;
  }
  return false;
}

}  // namespace

// Looks up only the immediate parent, as an exact string: for "a/b/c" it is "a/b". A path without
// a separator, or with its last one at the very start, counts as having a parent.
bool MemoryVolume::ParentExists(const std::u16string& path) const {
  std::size_t separator = path.find_last_of(u"/\\");
  if (separator == std::u16string::npos || separator == 0) return true;
  return directories_.count(path.substr(0, separator)) != 0;
}

// Compares file objects, not paths, so a handle still open on a file that was since replaced at
// its path does not block opens of the new one.
bool MemoryVolume::Conflicts(const MemoryFile* file, FileAccess access,
                             FileShare share) const {
  for (const auto& [handle, entry] : open_files_) {
    if (entry.file.get() != file) continue;
    // Both directions matter. If a file is open for reading and writing with share kRead, a new
    // reader passes the first test, but one that itself shares only kRead fails the second,
    // because it does not admit the existing writer.
    if (!Admits(entry.share, access) || !Admits(share, entry.access)) {
      return true;
    }
  }
  return false;
}

// Null for a handle that was closed or never given out; the file operations turn that into
// kFailed.
MemoryVolume::OpenFileEntry* MemoryVolume::Entry(NativeHandle file) {
  auto it = open_files_.find(file);
  return it == open_files_.end() ? nullptr : &it->second;
}

PlatformStatus MemoryVolume::CreateDirectory(const std::u16string& path) {
  if (parents_required_ && !ParentExists(path)) return PlatformStatus::kFailed;
  // Something is there already, a file as much as a directory.
  if (files_.count(path) != 0) return PlatformStatus::kAlreadyExists;
  // The insertion doubles as the test: it reports false when the directory is already there.
  return directories_.insert(path).second ? PlatformStatus::kOk
                                          : PlatformStatus::kAlreadyExists;
}

// The out parameters are written only on success. The purpose alone decides access and sharing.
PlatformStatus MemoryVolume::OpenFile(const std::u16string& path,
                                      FilePurpose purpose,
                                      FileDisposition disposition,
                                      NativeHandle* file, bool* created) {
  const FileAccess access = oravex::AccessOf(purpose);
  const FileShare share = oravex::ShareOf(purpose);
  if (parents_required_ && !ParentExists(path)) return PlatformStatus::kFailed;
  // A path names either a directory or a file, never both; CreateDirectory and PlaceFile check the
  // same from their side.
  if (directories_.count(path) != 0) return PlatformStatus::kFailed;
  auto it = files_.find(path);
  std::shared_ptr<MemoryFile> target;
  bool made = false;
  if (it != files_.end()) {
    target = it->second;
    // Needed only for a file that already exists, since a new one has no other handles.
    if (Conflicts(target.get(), access, share)) {
      return PlatformStatus::kSharingViolation;
    }
  } else if (disposition == FileDisposition::kOpenExisting) {
    return PlatformStatus::kNotFound;
  } else {
    target = std::make_shared<MemoryFile>();
    target->id = next_file_id_++;
    files_[path] = target;
    made = true;
  }
  NativeHandle handle = next_handle_++;
  open_files_[handle] = OpenFileEntry{target, path, access, share, 0};
  *file = handle;
  *created = made;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::GetFileSize(NativeHandle file,
                                         std::int64_t* size) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  *size = static_cast<std::int64_t>(entry->file->bytes.size());
  return PlatformStatus::kOk;
}

// A position past the end is accepted and leaves the size alone. Reads there return no bytes, and
// a write fills the gap with zeros.
PlatformStatus MemoryVolume::SetFilePosition(NativeHandle file,
                                             std::int64_t offset) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || offset < 0) return PlatformStatus::kFailed;
  entry->position = offset;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::ReadFile(NativeHandle file, void* buffer,
                                      std::uint32_t count,
                                      std::uint32_t* done) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  const std::string& bytes = entry->file->bytes;
  // Signed, because the position may lie past the end. With 10 bytes and position 8, a read of 4
  // moves 2; the next finds 0 available and still reports kOk with a count of 0, which is how the
  // end of the file shows.
  std::int64_t available =
      static_cast<std::int64_t>(bytes.size()) - entry->position;
  std::uint32_t moved = 0;
  if (available > 0) {
    moved = available < count ? static_cast<std::uint32_t>(available) : count;
    bytes.copy(static_cast<char*>(buffer), moved,
               static_cast<std::size_t>(entry->position));
  }
  entry->position += moved;
  *done = moved;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::WriteFile(NativeHandle file, const void* buffer,
                                       std::uint32_t count,
                                       std::uint32_t* done) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || entry->access != FileAccess::kReadWrite) {
    return PlatformStatus::kFailed;
  }
  std::string& bytes = entry->file->bytes;
  // With 4 bytes and position 6, writing 2 gives an end of 8: the file grows to 8, bytes 4 and 5
  // read zero, and the data lands in 6 and 7. A write inside the file leaves its size unchanged.
  std::size_t end = static_cast<std::size_t>(entry->position) + count;
  if (bytes.size() < end) bytes.resize(end, '\0');
  bytes.replace(static_cast<std::size_t>(entry->position), count,
                static_cast<const char*>(buffer), count);
  entry->position += count;
  *done = count;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::GetFileIdentity(NativeHandle file,
                                             FileIdentity* identity) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  // There is one volume, so the file id alone tells files apart. Handles on the same file object
  // report the same identity.
  identity->volume = 1;
  identity->file = entry->file->id;
  return PlatformStatus::kOk;
}

// Contents survive through the path table if the file has a name; a temporary file that was never
// placed vanishes here. An unknown handle is ignored.
void MemoryVolume::CloseFile(NativeHandle file) { open_files_.erase(file); }

// Only checks the handle: nothing is reserved, and neither the size nor the contents change.
PlatformStatus MemoryVolume::ReserveFileSpace(NativeHandle file) {
  return Entry(file) != nullptr ? PlatformStatus::kOk : PlatformStatus::kFailed;
}

PlatformStatus MemoryVolume::TruncateFile(NativeHandle file,
                                          std::int64_t size) {
  OpenFileEntry* entry = Entry(file);
  // The file can only shrink or keep its size; growing happens through WriteFile.
  if (entry == nullptr || size < 0 ||
      size > static_cast<std::int64_t>(entry->file->bytes.size())) {
    return PlatformStatus::kFailed;
  }
  entry->file->bytes.resize(static_cast<std::size_t>(size));
  // The position moves to the new end, so a following write appends there.
  entry->position = size;
  return PlatformStatus::kOk;
}

// The file gets no entry in the path table, so it cannot be opened by name and its handle is its
// only owner until PlaceFile.
PlatformStatus MemoryVolume::CreateTemporaryFile(NativeHandle* file) {
  auto target = std::make_shared<MemoryFile>();
  target->id = next_file_id_++;
  NativeHandle handle = next_handle_++;
  open_files_[handle] = OpenFileEntry{target,
                                      std::u16string(),
                                      FileAccess::kReadWrite,
                                      FileShare::kNone,
                                      0,
                                      /*temporary=*/true};
  *file = handle;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::PlaceFile(NativeHandle file,
                                       const std::u16string& path) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || !entry->temporary) return PlatformStatus::kFailed;
  if (parents_required_ && !ParentExists(path)) return PlatformStatus::kFailed;
  // emplace does not overwrite, so a file already at the path stays as it was and the temporary
  // one remains unplaced, ready to be tried at another path.
  if (directories_.count(path) != 0 ||
      !files_.emplace(path, entry->file).second) {
    return PlatformStatus::kAlreadyExists;
  }
  // A second placement through the same handle now fails. The handle keeps its kNone sharing, so
  // opening the new path reports a sharing violation until it is closed.
  entry->temporary = false;
  entry->path = path;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::CreateMutex(NativeHandle* mutex) {
  *mutex = next_handle_++;
  mutexes_.insert(*mutex);
  return PlatformStatus::kOk;
}

// No owner or count is kept: a wait on an existing mutex succeeds at once, even if an earlier wait
// was never followed by a release.
PlatformStatus MemoryVolume::WaitMutex(NativeHandle mutex) {
  return mutexes_.count(mutex) != 0 ? PlatformStatus::kOk
                                    : PlatformStatus::kFailed;
}

void MemoryVolume::CloseMutex(NativeHandle mutex) { mutexes_.erase(mutex); }

// Callers pass their own copy of the pointer, since the table entry they found it in is already
// erased and the region is still used below.
void MemoryVolume::ReleaseRegionUse(const std::shared_ptr<Region>& region) {
  if (--region->users != 0) return;
  // Discarded with its last user.
  auto it = regions_.find(region->name);
  // The name may belong to a newer region. If a region lives only through a view, ForgetHandles
  // drops its name, and the name is then created again, unmapping the old view must not remove the
  // new region.
  if (it != regions_.end() && it->second == region) regions_.erase(it);
  // The buffer is kept for the next region of the same size, which saves an allocation; a previous
  // spare is freed.
  spare_ = std::move(region->bytes);
  spare_size_ = region->size;
}

PlatformStatus MemoryVolume::CreateSharedRegion(const std::u16string& name,
                                                std::uint32_t size,
                                                NativeHandle* mapping) {
  // Indexing inserts an empty pointer for an unknown name, which is how a new region is
  // recognized. An existing one is shared by the callers that name it.
  std::shared_ptr<Region>& region = regions_[name];
  if (region == nullptr) {
    region = std::make_shared<Region>();
    region->name = name;
    // The sizes must be equal, as the buffer is taken whole. It still holds the old region's
    // bytes, so the clearing below is needed on this path as much as for fresh memory.
    if (spare_ != nullptr && spare_size_ == size) {
      region->bytes = std::move(spare_);
    } else {
      region->bytes.reset(new std::uint8_t[size]);
    }
    std::memset(region->bytes.get(), 0, size);  // a new region reads zero
    region->size = size;
  } else if (region->size != size) {
    // Fails before the user count is raised, so the existing region is unaffected.
    return PlatformStatus::kFailed;
  }
  ++region->users;
  *mapping = next_handle_++;
  region_handles_[*mapping] = region;
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::MapSharedRegion(NativeHandle mapping,
                                             std::uint32_t size, void** view) {
  auto it = region_handles_.find(mapping);
  if (it == region_handles_.end()) return PlatformStatus::kFailed;
  std::shared_ptr<Region> region = it->second;
  if (size != region->size) return PlatformStatus::kFailed;
  // The view is a user in its own right, so the region outlives the closing of the handle it was
  // mapped through. Views of one region share one address, and a write through one is seen through
  // the others.
  ++region->users;
  *view = region->bytes.get();
  views_.emplace(*view, region);
  return PlatformStatus::kOk;
}

PlatformStatus MemoryVolume::CheckSharedRegion(NativeHandle mapping) {
  return region_handles_.count(mapping) != 0 ? PlatformStatus::kOk
                                             : PlatformStatus::kFailed;
}

void MemoryVolume::UnmapSharedRegion(void* view) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  // Copied before the erase, because the table's pointer goes away with its entry.
  std::shared_ptr<Region> region = it->second;
  views_.erase(it);
  ReleaseRegionUse(region);
}

// While a view is still mapped, the region keeps its bytes and its name, and CreateSharedRegion
// under that name joins it instead of making a new one.
void MemoryVolume::CloseSharedRegion(NativeHandle mapping) {
  auto it = region_handles_.find(mapping);
  if (it == region_handles_.end()) return;
  std::shared_ptr<Region> region = it->second;
  region_handles_.erase(it);
  ReleaseRegionUse(region);
}

MemoryFile* MemoryVolume::FileOf(NativeHandle file) {
  OpenFileEntry* entry = Entry(file);
  return entry == nullptr ? nullptr : entry->file.get();
}

// The path given at the open or by PlaceFile; empty for a temporary file not yet placed, null for
// an unknown handle.
const std::u16string* MemoryVolume::PathOf(NativeHandle file) {
  OpenFileEntry* entry = Entry(file);
  return entry == nullptr ? nullptr : &entry->path;
}

// Bypasses the parent and sharing checks. With a new identity the path gets a new file object, and
// handles open on the old one keep reading the old bytes; without it the contents change in place
// and open handles see them.
void MemoryVolume::PutFile(const std::u16string& path, const std::string& bytes,
                           bool new_identity) {
  std::shared_ptr<MemoryFile>& file = files_[path];
  if (file == nullptr || new_identity) {
    file = std::make_shared<MemoryFile>();
    file->id = next_file_id_++;
  }
  file->bytes = bytes;
}

void MemoryVolume::ForgetFiles() {
  files_.clear();
  directories_.clear();
  // Ids start over, so a file made after this can repeat the id of one that an open handle still
  // keeps alive. ForgetHandles ends such leftovers.
  next_file_id_ = 1;
}

// The handle counter is not reset, so a handle kept from before matches nothing made later, and
// calls with it fail instead of reaching a new object.
void MemoryVolume::ForgetHandles() {
  open_files_.clear();
  mutexes_.clear();
  regions_.clear();
  // A view still mapped keeps its region's bytes until it is unmapped;
  // the region's name is gone already, and with its handles forgotten its
  // count of users never reaches zero.
  region_handles_.clear();
}

// Null when no region has this name. The pointer does not count as a user, so it is good only
// while a handle or view keeps the region.
std::uint8_t* MemoryVolume::RegionBytes(const std::u16string& name) {
  auto it = regions_.find(name);
  return it == regions_.end() ? nullptr : it->second->bytes.get();
}

}  // namespace oravex_test
