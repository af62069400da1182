#include "memory_platform.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace oravex_fuzz {
namespace {

using oravex::DirectoryOwner;
using oravex::FileAccess;
using oravex::FileDisposition;
using oravex::FileIdentity;
using oravex::FileShare;
using oravex::NativeHandle;
using oravex::NativePlatform;
using oravex::PlatformStatus;

constexpr std::uint64_t kFirstStamp = 0x01DC000000000000ull;

struct MemoryFile {
  std::string bytes;
  std::uint64_t id = 0;
};

struct OpenFileEntry {
  std::shared_ptr<MemoryFile> file;
  FileAccess access;
  FileShare share;
  std::int64_t position = 0;
  bool temporary = false;  // made by create_temporary_file, not yet placed
};

struct Region {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  int users = 0;  // handles and views
};

struct State {
  std::map<std::u16string, std::shared_ptr<MemoryFile>> files;
  std::set<std::u16string> directories;
  std::map<NativeHandle, OpenFileEntry> open_files;
  std::set<NativeHandle> mutexes;
  std::map<std::u16string, Region> regions;
  std::map<NativeHandle, std::u16string> region_handles;
  // The bytes of the last discarded region, kept so that a new region of
  // the same size costs one fill with zeros rather than an allocation.
  std::unique_ptr<std::uint8_t[]> spare;
  std::uint32_t spare_size = 0;
  NativeHandle next_handle = 1;
  std::uint64_t next_file_id = 1;
  std::uint64_t clock = kFirstStamp;
};

State& TheState() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

// Windows share-mode rules: an open must admit every open already there,
// and every open already there must admit it.
bool Admits(FileShare share, FileAccess access) {
  switch (share) {
    case FileShare::kNone: return false;
    case FileShare::kRead: return access == FileAccess::kRead;
    case FileShare::kReadWrite: return true;
  }
  return false;
}

bool Conflicts(const MemoryFile* file, FileAccess access, FileShare share) {
  for (const auto& [handle, entry] : TheState().open_files) {
    if (entry.file.get() != file) continue;
    if (!Admits(entry.share, access) || !Admits(share, entry.access)) {
      return true;
    }
  }
  return false;
}

OpenFileEntry* Entry(NativeHandle file) {
  auto it = TheState().open_files.find(file);
  return it == TheState().open_files.end() ? nullptr : &it->second;
}

void ReleaseRegionUse(const std::u16string& name) {
  auto it = TheState().regions.find(name);
  if (it != TheState().regions.end() && --it->second.users == 0) {
    // Discarded with its last user.
    TheState().spare = std::move(it->second.bytes);
    TheState().spare_size = it->second.size;
    TheState().regions.erase(it);
  }
}

PlatformStatus CreateDirectory(const char16_t* path, DirectoryOwner) {
  return TheState().directories.insert(path).second
             ? PlatformStatus::kOk
             : PlatformStatus::kAlreadyExists;
}

PlatformStatus OpenFile(const char16_t* path, FileAccess access,
                        FileShare share, FileDisposition disposition,
                        NativeHandle* file, bool* created) {
  State& state = TheState();
  auto it = state.files.find(path);
  std::shared_ptr<MemoryFile> target;
  bool made = false;
  if (it != state.files.end()) {
    target = it->second;
    if (Conflicts(target.get(), access, share)) {
      return PlatformStatus::kSharingViolation;
    }
  } else if (disposition == FileDisposition::kOpenExisting) {
    return PlatformStatus::kNotFound;
  } else {
    target = std::make_shared<MemoryFile>();
    target->id = state.next_file_id++;
    state.files[path] = target;
    made = true;
  }
  NativeHandle handle = state.next_handle++;
  state.open_files[handle] = OpenFileEntry{target, access, share, 0};
  *file = handle;
  *created = made;
  return PlatformStatus::kOk;
}

PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  *size = static_cast<std::int64_t>(entry->file->bytes.size());
  return PlatformStatus::kOk;
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || offset < 0) return PlatformStatus::kFailed;
  entry->position = offset;
  return PlatformStatus::kOk;
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  const std::string& bytes = entry->file->bytes;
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

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || entry->access != FileAccess::kReadWrite) {
    return PlatformStatus::kFailed;
  }
  std::string& bytes = entry->file->bytes;
  std::size_t end = static_cast<std::size_t>(entry->position) + count;
  if (bytes.size() < end) bytes.resize(end, '\0');
  bytes.replace(static_cast<std::size_t>(entry->position), count,
                static_cast<const char*>(buffer), count);
  entry->position += count;
  *done = count;
  return PlatformStatus::kOk;
}

PlatformStatus FlushFile(NativeHandle file) {
  return Entry(file) != nullptr ? PlatformStatus::kOk : PlatformStatus::kFailed;
}

PlatformStatus GetFileIdentity(NativeHandle file, FileIdentity* identity) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr) return PlatformStatus::kFailed;
  identity->volume = 1;
  identity->file = entry->file->id;
  return PlatformStatus::kOk;
}

void CloseFile(NativeHandle file) { TheState().open_files.erase(file); }

// Nothing runs out of space in memory.
PlatformStatus ReserveFileSpace(NativeHandle file, std::int64_t,
                                std::uint32_t) {
  return Entry(file) != nullptr ? PlatformStatus::kOk : PlatformStatus::kFailed;
}

PlatformStatus TruncateFile(NativeHandle file, std::int64_t size) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || size < 0 ||
      size > static_cast<std::int64_t>(entry->file->bytes.size())) {
    return PlatformStatus::kFailed;
  }
  entry->file->bytes.resize(static_cast<std::size_t>(size));
  entry->position = size;
  return PlatformStatus::kOk;
}

// A file under no path: closing the handle unplaced drops it.
PlatformStatus CreateTemporaryFile(const char16_t*, NativeHandle* file) {
  State& state = TheState();
  auto target = std::make_shared<MemoryFile>();
  target->id = state.next_file_id++;
  NativeHandle handle = state.next_handle++;
  state.open_files[handle] = OpenFileEntry{target, FileAccess::kReadWrite,
                                           FileShare::kNone, 0, true};
  *file = handle;
  return PlatformStatus::kOk;
}

PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  OpenFileEntry* entry = Entry(file);
  if (entry == nullptr || !entry->temporary) return PlatformStatus::kFailed;
  if (!TheState().files.emplace(path, entry->file).second) {
    return PlatformStatus::kAlreadyExists;
  }
  entry->temporary = false;
  return PlatformStatus::kOk;
}

PlatformStatus CreateMutex(const char16_t*, NativeHandle* mutex) {
  *mutex = TheState().next_handle++;
  TheState().mutexes.insert(*mutex);
  return PlatformStatus::kOk;
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t) {
  return TheState().mutexes.count(mutex) != 0 ? PlatformStatus::kOk
                                               : PlatformStatus::kFailed;
}

void ReleaseMutex(NativeHandle) {}

void CloseMutex(NativeHandle mutex) { TheState().mutexes.erase(mutex); }

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  Region& region = TheState().regions[name];
  if (region.bytes == nullptr) {
    State& state = TheState();
    if (state.spare != nullptr && state.spare_size == size) {
      region.bytes = std::move(state.spare);
    } else {
      region.bytes.reset(new std::uint8_t[size]);
    }
    std::memset(region.bytes.get(), 0, size);  // a new region reads zero
    region.size = size;
  } else if (region.size != size) {
    return PlatformStatus::kFailed;
  }
  ++region.users;
  *mapping = TheState().next_handle++;
  TheState().region_handles[*mapping] = name;
  return PlatformStatus::kOk;
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  auto it = TheState().region_handles.find(mapping);
  if (it == TheState().region_handles.end()) return PlatformStatus::kFailed;
  Region& region = TheState().regions[it->second];
  if (size != region.size) return PlatformStatus::kFailed;
  ++region.users;
  *view = region.bytes.get();
  return PlatformStatus::kOk;
}

void UnmapSharedRegion(void* view, std::uint32_t) {
  for (auto& [name, region] : TheState().regions) {
    if (region.bytes.get() == view) {
      std::u16string key = name;
      ReleaseRegionUse(key);
      return;
    }
  }
}

void CloseSharedRegion(NativeHandle mapping) {
  auto it = TheState().region_handles.find(mapping);
  if (it == TheState().region_handles.end()) return;
  std::u16string name = it->second;
  TheState().region_handles.erase(it);
  ReleaseRegionUse(name);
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
std::uint64_t SystemTime() { return TheState().clock++; }

std::uint32_t LastError() { return 0; }

oravex::PlatformOps MakeTable() {
  oravex::PlatformOps ops = NativePlatform();
  ops.create_directory = CreateDirectory;
  ops.open_file = OpenFile;
  ops.get_file_size = GetFileSize;
  ops.set_file_position = SetFilePosition;
  ops.read_file = ReadFile;
  ops.write_file = WriteFile;
  ops.flush_file = FlushFile;
  ops.get_file_identity = GetFileIdentity;
  ops.close_file = CloseFile;
  ops.keep_file = CloseFile;
  ops.forget_kept_file = [](const char16_t*) {};
  ops.reserve_file_space = ReserveFileSpace;
  ops.truncate_file = TruncateFile;
  ops.create_temporary_file = CreateTemporaryFile;
  ops.place_file = PlaceFile;
  ops.create_mutex = CreateMutex;
  ops.wait_mutex = WaitMutex;
  ops.release_mutex = ReleaseMutex;
  ops.close_mutex = CloseMutex;
  ops.create_shared_region = CreateSharedRegion;
  ops.map_shared_region = MapSharedRegion;
  ops.check_shared_region = [](oravex::NativeHandle) {
    return oravex::PlatformStatus::kOk;
  };
  ops.unmap_shared_region = UnmapSharedRegion;
  ops.close_shared_region = CloseSharedRegion;
  ops.get_full_path = GetFullPath;
  ops.sha256 = Sha256;
  ops.system_time = SystemTime;
  ops.last_error = LastError;
  return ops;
}

}  // namespace

void InstallMemoryPlatform() {
  static const oravex::PlatformOps table = MakeTable();
  oravex::SetPlatform(&table);
}

void ResetMemoryFiles() {
  State& state = TheState();
  state.files.clear();
  state.directories.clear();
  state.next_file_id = 1;
  state.clock = kFirstStamp;
}

void PutFile(const std::u16string& path, const std::string& bytes,
             bool new_identity) {
  State& state = TheState();
  std::shared_ptr<MemoryFile>& file = state.files[path];
  if (file == nullptr || new_identity) {
    file = std::make_shared<MemoryFile>();
    file->id = state.next_file_id++;
  }
  file->bytes = bytes;
}

bool GetFile(const std::u16string& path, std::string* bytes) {
  auto it = TheState().files.find(path);
  if (it == TheState().files.end()) return false;
  *bytes = it->second->bytes;
  return true;
}

void RemoveMemoryFile(const std::u16string& path) {
  TheState().files.erase(path);
}

std::uint8_t* RegionBytes(const std::u16string& name) {
  auto it = TheState().regions.find(name);
  return it == TheState().regions.end() ? nullptr : it->second.bytes.get();
}

}  // namespace oravex_fuzz
