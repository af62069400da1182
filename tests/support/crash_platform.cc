/*
 * Runs the library on an in-memory disk that loses power at a chosen platform call. The plain
 * functions below fill the table given to the library; they reach the one live CrashPlatform
 * through g_installed and pass its Enter() gate before touching the volume. The volume holds what
 * has been written, while the instance tracks what would outlast a crash: flushed bytes, names not
 * yet durable and renames not yet durable. Arm() sets the call to fail at, LosePower() cuts the
 * volume down to what survived, and Enter() then refuses calls until Reboot() starts a new boot
 * under a new mount path.
 */
#include "support/crash_platform.h"

#include <algorithm>
#include <vector>

namespace oravex_test {
namespace {

using oravex::DirectoryOwner;
using oravex::FileDisposition;
using oravex::FileIdentity;
using oravex::FilePurpose;
using oravex::kPathSeparator;
using oravex::NativeHandle;
using oravex::NativePlatform;
using oravex::PlatformStatus;

// The boot number follows this prefix, as in "/oxcrash3/base". VolumePath() strips both and
// BaseDir() adds them, so the two must spell the mount alike.
constexpr char16_t kMountPrefix[] = u"oxcrash";
// The constructor enters this key in the volume, and BaseDir() must end in the same name or the
// library's paths would lack a parent directory.
constexpr char16_t kBaseKey[] = u"/base";

// The table's entries are plain functions, so they reach the installed
// instance through this one pointer.
CrashPlatform* g_installed = nullptr;

// Boots are numbered across every instance, so that no mount path is ever
// used twice in this process: the library's state of an earlier run must
// not meet a later one.
int g_last_boot = 0;

// "/base/a" gives "/base", and "/base" gives "/". The slash at position 0 needs its own case,
// since cutting there would leave an empty key.
std::u16string ParentOf(const std::u16string& key) {
  std::size_t slash = key.rfind(u'/');
  return slash == 0 || slash == std::u16string::npos ? u"/"
                                                     : key.substr(0, slash);
}

// Strictly below: a directory is not under itself. The test for a slash keeps "/base/ab" from
// counting as under "/base/a", and the size test makes that index valid.
bool IsUnder(const std::u16string& key, const std::u16string& directory) {
  return key.size() > directory.size() &&
         key.compare(0, directory.size(), directory) == 0 &&
         key[directory.size()] == u'/';
}

// Digits are put in front from the lowest up. The loop runs at least once so that 0 gives "0"; the
// value must not be negative, or the remainder would give no digit.
std::u16string DecimalText(int value) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return text;
}

// Every directory is the library's to use: no other user shares the
// volume.
PlatformStatus MakeDirectory(const char16_t* path, DirectoryOwner) {
  // Enter() comes first here and in the functions below, so the call at which power fails leaves
  // no effect of its own on the volume.
  std::u16string key;
  if (!g_installed->Enter() || !g_installed->VolumePath(path, &key)) {
    return PlatformStatus::kFailed;
  }
  PlatformStatus status = g_installed->volume().CreateDirectory(key);
  if (status == PlatformStatus::kOk) g_installed->MadeDirectory(key);
  return status;
}

PlatformStatus OpenFile(const char16_t* path, FilePurpose purpose,
                        FileDisposition disposition, NativeHandle* file,
                        bool* created) {
  std::u16string key;
  if (!g_installed->Enter() || !g_installed->VolumePath(path, &key)) {
    return PlatformStatus::kFailed;
  }
  PlatformStatus status =
      g_installed->volume().OpenFile(key, purpose, disposition, file, created);
  // Only a file made by this call starts out with a name at risk and no flushed bytes. Opening an
  // existing one must leave its durability records alone.
  if (status == PlatformStatus::kOk && *created) {
    g_installed->Created(key, *file);
  }
  return status;
}

// Calls that only read are counted too, so a crash point may fall on one of them.
PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().GetFileSize(file, size);
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().SetFilePosition(file, offset);
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().ReadFile(file, buffer, count, done);
}

// Changes the volume's bytes only. They stay at risk until FlushFile() copies them into the
// flushed record.
PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().WriteFile(file, buffer, count, done);
}

PlatformStatus FlushFile(NativeHandle file) {
  // Flushed() uses the file behind the handle without a check, so an unknown handle has to be
  // turned away here.
  if (!g_installed->Enter() || g_installed->volume().FileOf(file) == nullptr) {
    return PlatformStatus::kFailed;
  }
  g_installed->Flushed(file);
  return PlatformStatus::kOk;
}

PlatformStatus GetFileIdentity(NativeHandle file, FileIdentity* identity) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().GetFileIdentity(file, identity);
}

// Closing flushes nothing: unflushed bytes and pending names stay at risk. After power loss there
// is nothing to do, as LosePower() has already made the volume forget its handles.
void CloseFile(NativeHandle file) {
  if (!g_installed->Enter()) return;
  g_installed->Closed(file);
  g_installed->volume().CloseFile(file);
}

// Nothing stays open between calls: a suspended file is closed, and its
// owner opens it afresh.
void SuspendFile(NativeHandle* file) {
  CloseFile(*file);
  *file = oravex::kNoHandle;
}

// Reports kNotFound even after closing a live handle, which sends the owner back to open the file
// by path. With a live handle this counts as two calls, one here and one in CloseFile(), which
// matters when numbering crash points.
PlatformStatus ResumeFile(NativeHandle* file, const char16_t*) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  if (*file != oravex::kNoHandle) SuspendFile(file);
  return PlatformStatus::kNotFound;
}

// Space is never short in memory; a reservation changes no byte.
PlatformStatus ReserveFileSpace(NativeHandle file, std::int64_t,
                                std::uint32_t) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().ReserveFileSpace(file);
}

PlatformStatus TruncateFile(NativeHandle file, std::int64_t size) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().TruncateFile(file, size);
}

PlatformStatus CreateTemporaryFile(const char16_t* path, NativeHandle* file) {
  std::u16string key;
  if (!g_installed->Enter() || !g_installed->VolumePath(path, &key)) {
    return PlatformStatus::kFailed;
  }
  // The volume gets no path for the file; its name lives only in the records of MadeTemporary()
  // until it is placed or power is lost.
  PlatformStatus status = g_installed->volume().CreateTemporaryFile(file);
  if (status == PlatformStatus::kOk) g_installed->MadeTemporary(key, *file);
  return status;
}

PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  std::u16string key;
  if (!g_installed->Enter() || !g_installed->VolumePath(path, &key)) {
    return PlatformStatus::kFailed;
  }
  PlatformStatus status = g_installed->volume().PlaceFile(file, key);
  // If placing fails, the records stay as they were, so the file is still a temporary one and
  // Closed() will treat it so.
  if (status == PlatformStatus::kOk) g_installed->Placed(key, file);
  return status;
}

PlatformStatus CreateNamedMutex(const char16_t*, NativeHandle* mutex) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().CreateMutex(mutex);
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().WaitMutex(mutex);
}

// Has no result to return, but still counts as a call, so power can fail at the release of a
// mutex.
void ReleaseMutex(NativeHandle) { (void)g_installed->Enter(); }

void CloseMutex(NativeHandle mutex) {
  if (g_installed->Enter()) g_installed->volume().CloseMutex(mutex);
}

// A suspended mutex is closed, as a suspended file is.
void SuspendMutex(NativeHandle* mutex) {
  CloseMutex(*mutex);
  *mutex = oravex::kNoHandle;
}

// Counts as a call only when there is a handle to close, through CloseMutex(); ResumeFile() counts
// either way.
PlatformStatus ResumeMutex(NativeHandle* mutex) {
  if (*mutex != oravex::kNoHandle) SuspendMutex(mutex);
  return PlatformStatus::kNotFound;
}

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().CreateSharedRegion(name, size, mapping);
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().MapSharedRegion(mapping, size, view);
}

// Nothing outside the library shortens a region in memory.
PlatformStatus CheckSharedRegion(NativeHandle mapping) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return g_installed->volume().CheckSharedRegion(mapping);
}

void UnmapSharedRegion(void* view, std::uint32_t) {
  if (g_installed->Enter()) g_installed->volume().UnmapSharedRegion(view);
}

void CloseSharedRegion(NativeHandle mapping) {
  if (g_installed->Enter()) g_installed->volume().CloseSharedRegion(mapping);
}

bool IsSeparator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

// A path from the root (the mount's paths are) is resolved here, lexically
// as the native tables do: the mount is no place on disk to resolve
// against. A relative one resolves against the current directory, which
// only the native table knows.
PlatformStatus GetFullPath(const char16_t* path, char16_t* buffer,
                           std::uint32_t buffer_units, std::uint32_t* length) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  const std::u16string text(path);
  if (text.empty() || !IsSeparator(text[0])) {
    return NativePlatform().get_full_path(path, buffer, buffer_units, length);
  }
  // Segments act as a stack: "/a/./b/../c" pushes a and b, pops b and pushes c, which gives a and
  // c joined by the platform's separator.
  std::vector<std::u16string> segments;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = begin;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    // A leading or doubled separator gives an empty segment, which is skipped below along with
    // ".".
    const std::u16string segment = text.substr(begin, end - begin);
    if (segment == u"..") {
      if (!segments.empty()) segments.pop_back();  // the root's parent is it
    } else if (!segment.empty() && segment != u".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  std::u16string full;
  for (const std::u16string& segment : segments) {
    full += kPathSeparator;
    full += segment;
  }
  // Paths such as "/" or "/.." leave no segments, and the root must still be a path of one
  // separator.
  if (full.empty()) full = kPathSeparator;
  // The buffer must also hold the closing null, though the reported length leaves it out: "/a/c"
  // needs 5 units and reports 4.
  if (full.size() + 1 > buffer_units) return PlatformStatus::kFailed;
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  *length = static_cast<std::uint32_t>(full.size());
  return PlatformStatus::kOk;
}

// The digest is the native one, so hashes are real; only the call count and the power state are
// simulated.
PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[oravex::kSha256Size]) {
  if (!g_installed->Enter()) return PlatformStatus::kFailed;
  return NativePlatform().sha256(data, size, digest);
}

std::uint64_t SystemTime() { return NativePlatform().system_time(); }
// One fixed code, whichever call failed. Like SystemTime(), it does not pass Enter(), so it is not
// counted and still answers without power.
std::uint32_t LastError() { return MemoryVolume::kFailureCode; }

}  // namespace

const char* LossChoiceName(LossChoice choice) {
  switch (choice) {
    case LossChoice::kDrop:
      return "drop";
    case LossChoice::kKeep:
      return "keep";
    case LossChoice::kTear:
      return "tear";
  }
  return "?";
}

const char* EntryDurabilityName(EntryDurability durability) {
  return durability == EntryDurability::kPosixLayer ? "posix" : "ntfs";
}

CrashPlatform::CrashPlatform(EntryDurability durability)
    : durability_(durability), boot_(++g_last_boot) {
  // With parents required, the base directory has to be in place before the library makes
  // anything. It is inserted directly and never marked pending, so power loss cannot take it.
  volume_.set_parents_required(true);
  volume_.directories().insert(kBaseKey);
  // Each slot takes the function named after it above.
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  table_.slot = Name;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  // Set before the table is handed over, because the table's functions use this pointer unchecked.
  g_installed = this;
  oravex::SetPlatform(&table_);
}

// The library lets go of the table before the pointer is cleared. The pointer is cleared whoever
// set it, so the lifetimes of two instances must not overlap.
CrashPlatform::~CrashPlatform() {
  oravex::SetPlatform(nullptr);
  g_installed = nullptr;
}

// Counting starts at 1: with crash_at 3, two calls go through and the third loses power. With 0
// the calls are counted but none fails. The seed fixes the random draws, so a torn outcome can be
// repeated.
void CrashPlatform::Arm(std::int64_t crash_at, LossChoice choice,
                        std::uint32_t seed) {
  armed_ = true;
  calls_ = 0;
  crash_at_ = crash_at;
  choice_ = choice;
  random_.seed(seed);
}

void CrashPlatform::Disarm() { armed_ = false; }

// The gate of the counted operations. Calls are counted only while armed, and the one that reaches
// crash_at_ loses power and is refused itself. A caller that gets false must leave the volume
// alone.
bool CrashPlatform::Enter() {
  if (power_lost_) return false;
  if (!armed_) return true;
  if (++calls_ != crash_at_) return true;
  LosePower();
  return false;
}

// In boot 2, "/oxcrash2/base/x" gives "/base/x", while "/oxcrash21/base" is refused. The mount is
// searched for anywhere in the text, so something may stand before it. The mount alone gives an
// empty key and false.
bool CrashPlatform::VolumePath(const char16_t* path,
                               std::u16string* key) const {
  const std::u16string text(path);
  const std::u16string mount = kMountPrefix + DecimalText(boot_);
  std::size_t at = text.find(mount);
  if (at == std::u16string::npos) return false;
  std::size_t rest = at + mount.size();
  if (rest < text.size() && text[rest] != u'/' && text[rest] != u'\\') {
    return false;  // another boot's mount, whose number starts like ours
  }
  *key = text.substr(rest);
  std::replace(key->begin(), key->end(), u'\\', u'/');
  return !key->empty();
}

// The path holds the boot number, so it must be asked for again after Reboot(); paths of an
// earlier boot no longer resolve.
std::u16string CrashPlatform::BaseDir() const {
  std::u16string path(1, kPathSeparator);
  path += kMountPrefix + DecimalText(boot_);
  path += kPathSeparator;
  path += u"base";
  return path;
}

// The name is at risk and the durable content is empty. The handle is remembered because, in the
// POSIX model, its first flush also makes the name durable.
void CrashPlatform::Created(const std::u16string& key, NativeHandle file) {
  pending_entries_.insert(key);
  flushed_[volume_.FileOf(file)->id].clear();
  unsynced_creators_[file] = key;
}

// In the POSIX model the new entry is durable at once, together with other pending names in the
// same parent. In the journal model it waits for the next commit.
void CrashPlatform::MadeDirectory(const std::u16string& key) {
  pending_entries_.insert(key);
  if (durability_ == EntryDurability::kPosixLayer) {
    SyncDirectory(ParentOf(key));
  }
}

// Makes names and renames durable across the whole volume, but no file contents: those need a
// flush of their own file.
void CrashPlatform::CommitJournal() {
  pending_entries_.clear();
  unsynced_creators_.clear();
  pending_renames_.clear();
}

// Takes a copy of the whole content, so later writes do not reach the flushed record. In the
// journal model a flush of one file also commits the pending names of all others.
void CrashPlatform::Flushed(NativeHandle file) {
  const MemoryFile* flushed = volume_.FileOf(file);
  flushed_[flushed->id] = flushed->bytes;
  if (durability_ == EntryDurability::kNtfsJournal) {
    CommitJournal();  // the journal is committed up to now
    return;
  }
  // Only the creating handle syncs the parent directory, and only once. A name added there later,
  // by LinkFile() for example, stays pending until something else syncs that directory.
  auto creator = unsynced_creators_.find(file);
  if (creator != unsynced_creators_.end()) {
    SyncDirectory(ParentOf(creator->second));
    unsynced_creators_.erase(creator);
  }
}

void CrashPlatform::MadeTemporary(const std::u16string& key,
                                  NativeHandle file) {
  // Both layers make it under a name of its own beside `key`.
  std::u16string name =
      key + u".new." + DecimalText(100000 + ++temporaries_made_);
  pending_entries_.insert(name);
  flushed_[volume_.FileOf(file)->id].clear();
  // Kept by handle, so that placing, closing or power loss can find the temporary name again.
  temporaries_[file] = name;
}

void CrashPlatform::Placed(const std::u16string& key, NativeHandle file) {
  // Both layers flush the directory entry inside the call: the new name,
  // and the temporary one's removal.
  pending_entries_.erase(temporaries_[file]);
  temporaries_.erase(file);
  // The name is inserted only to be cleared again by the commit or sync below, which also makes
  // other names durable: all of them with the journal, those in the same directory otherwise.
  pending_entries_.insert(key);
  if (durability_ == EntryDurability::kNtfsJournal) {
    CommitJournal();
  } else {
    SyncDirectory(ParentOf(key));
  }
}

void CrashPlatform::Closed(NativeHandle file) {
  // A creator closed before any flush leaves its name pending, and in the POSIX model a flush
  // through another handle will not sync it.
  unsynced_creators_.erase(file);
  // A temporary file closed unplaced is removed; the model takes that
  // removal as durable at once, so power loss never brings it back.
  auto temporary = temporaries_.find(file);
  if (temporary != temporaries_.end()) {
    pending_entries_.erase(temporary->second);
    temporaries_.erase(temporary);
  }
}

// Reaches direct children only: syncing "/base" settles "/base/a" but not "/base/a/b". A rename is
// settled by the directory of its new name; the old name's directory plays no part.
void CrashPlatform::SyncDirectory(const std::u16string& directory) {
  for (auto it = pending_entries_.begin(); it != pending_entries_.end();) {
    it =
        ParentOf(*it) == directory ? pending_entries_.erase(it) : std::next(it);
  }
  pending_renames_.erase(
      std::remove_if(pending_renames_.begin(), pending_renames_.end(),
                     [&directory](const PendingRename& rename) {
                       return ParentOf(rename.to) == directory;
                     }),
      pending_renames_.end());
}

PlatformStatus CrashPlatform::LinkFile(const std::u16string& existing,
                                       const std::u16string& name) {
  std::u16string from, to;
  if (!Enter() || !VolumePath(existing.c_str(), &from) ||
      !VolumePath(name.c_str(), &to)) {
    return PlatformStatus::kFailed;
  }
  auto& files = volume_.files();
  auto source = files.find(from);
  if (source == files.end()) return PlatformStatus::kNotFound;
  if (files.count(to) != 0 || volume_.directories().count(to) != 0) {
    return PlatformStatus::kAlreadyExists;
  }
  // Both names now lead to the same file, so they share its bytes and its flushed record. Only the
  // new name is at risk.
  files[to] = source->second;
  pending_entries_.insert(to);
  return PlatformStatus::kOk;
}

PlatformStatus CrashPlatform::RenameOver(const std::u16string& from_path,
                                         const std::u16string& to_path) {
  std::u16string from, to;
  if (!Enter() || !VolumePath(from_path.c_str(), &from) ||
      !VolumePath(to_path.c_str(), &to)) {
    return PlatformStatus::kFailed;
  }
  auto& files = volume_.files();
  auto source = files.find(from);
  if (source == files.end()) return PlatformStatus::kNotFound;
  // The record keeps the moved file and the replaced one, so that power loss can put both names
  // back. Without a target, replaced stays empty, which tells the undo to remove the new name.
  PendingRename rename;
  rename.from = from;
  rename.to = to;
  rename.moved = source->second;
  auto target = files.find(to);
  if (target != files.end()) rename.replaced = target->second;
  files.erase(source);
  files[to] = rename.moved;
  if (durability_ == EntryDurability::kNtfsJournal) {
    CommitJournal();  // written through
  } else {
    pending_renames_.push_back(std::move(rename));
  }
  return PlatformStatus::kOk;
}

// Makes the names directly in one folder durable under either model, without flushing any file's
// bytes.
PlatformStatus CrashPlatform::SyncFolder(const std::u16string& folder) {
  std::u16string key;
  if (!Enter() || !VolumePath(folder.c_str(), &key)) {
    return PlatformStatus::kFailed;
  }
  if (volume_.directories().count(key) == 0) return PlatformStatus::kNotFound;
  SyncDirectory(key);
  return PlatformStatus::kOk;
}

void CrashPlatform::UndoRenamesLostAtCrash() {
  auto& files = volume_.files();
  // Newest first, so that chains unwind: if x and then y were renamed over t, undoing y gives t
  // back x's file, and undoing x then restores the original t.
  for (auto it = pending_renames_.rbegin(); it != pending_renames_.rend();
       ++it) {
    if (EntrySurvives(it->to)) continue;
    files[it->from] = it->moved;
    if (it->replaced) {
      files[it->to] = it->replaced;
    } else {
      files.erase(it->to);
    }
    ++lost_entries_;
  }
  pending_renames_.clear();
}

// The name has no influence. A tear tosses a coin on each call, so asking twice about one name may
// give two answers; LosePower() asks once per pending key and keeps the result.
bool CrashPlatform::EntrySurvives(const std::u16string&) {
  switch (choice_) {
    case LossChoice::kDrop:
      return false;
    case LossChoice::kKeep:
      return true;
    case LossChoice::kTear:
      return random_() % 2 == 0;
  }
  return false;
}

// Picks what the disk holds for one file, given its flushed and its written bytes. A tear mixes
// the two at a sector boundary. With 1000 bytes flushed, 3000 written and the first difference at
// 1000, 512-byte sectors give low 512 and last 5, so k is 1 to 4; k = 2 keeps 1536 written bytes.
std::string CrashPlatform::SurvivingBytes(const std::string& durable,
                                          const std::string& written) {
  if (durable == written || choice_ == LossChoice::kKeep) return written;
  if (choice_ == LossChoice::kDrop) return durable;
  std::size_t first = 0;
  const std::size_t common = std::min(durable.size(), written.size());
  while (first < common && durable[first] == written[first]) ++first;
  const std::size_t high = std::max(durable.size(), written.size());
  // Boundaries low + sector * k for k in 0..last; the ends are a drop and
  // a keep, so a tear takes one in between where there is one. A write
  // inside one 4096-byte sector tears only on a disk of 512-byte ones.
  std::size_t sector = random_() % 2 == 0 ? 512 : 4096;
  // If the first difference is at 5000 and the longer version ends at 8000, both lie in the sector
  // that starts at 4096. With 512-byte sectors low becomes 4608 and last 7, which leaves
  // boundaries in between.
  if (sector == 4096 && high - first / 4096 * 4096 <= 4096) sector = 512;
  const std::size_t low = first / sector * sector;
  const std::size_t last = (high - low + sector - 1) / sector;
  // With last at 1 there is nothing in between, so k picks either end. The test also keeps the
  // modulus last - 1 from being zero.
  const std::size_t k =
      last >= 2 ? 1 + random_() % (last - 1) : random_() % (last + 1);
  const std::size_t boundary = low + sector * k;
  // Sectors before the boundary hold what was written, the others what
  // was flushed before.
  std::string result = written.substr(0, std::min(boundary, written.size()));
  // A file shortened since its flush gets its flushed tail back here.
  if (durable.size() > result.size()) result += durable.substr(result.size());
  // The new size reached the disk, the bytes past the boundary did not.
  if (random_() % 2 == 0 && written.size() > result.size()) {
    result.resize(written.size(), '\0');
  }
  // Counts true mixtures only; a tear that ends up equal to either version is no torn file.
  if (result != durable && result != written) ++torn_files_;
  return result;
}

// Turns the volume into what a disk would hold after the crash. The order matters: renames are
// undone first, then lost names are chosen, open temporaries are given names, and only then are
// files removed or cut down.
void CrashPlatform::LosePower() {
  // Runs with power still on and the volume untouched. Calls made from here pass Enter(), because
  // the count has already moved beyond the crash point.
  if (before_power_loss_) before_power_loss_();
  power_lost_ = true;
  armed_ = false;
  torn_files_ = 0;
  lost_entries_ = 0;
  UndoRenamesLostAtCrash();
  std::set<std::u16string> lost;
  for (const std::u16string& key : pending_entries_) {
    if (!EntrySurvives(key)) lost.insert(key);
  }
  lost_entries_ += static_cast<int>(lost.size());
  // A durable name still goes if a directory above it is lost: losing "/base/d" takes "/base/d/f"
  // with it, though lost_entries_ counts only the directory.
  auto is_lost = [&lost](const std::u16string& key) {
    if (lost.count(key) != 0) return true;
    for (const std::u16string& gone : lost) {
      if (IsUnder(key, gone)) return true;
    }
    return false;
  };
  auto& files = volume_.files();
  // A temporary file still open stays on the disk under its own name, as
  // a crash leaves it on both layers, unless its entry is lost.
  for (const auto& [handle, name] : temporaries_) {
    const MemoryFile* temporary = volume_.FileOf(handle);
    if (lost.count(name) != 0 || temporary == nullptr) continue;
    volume_.PutFile(name, temporary->bytes, /*new_identity=*/true);
    // The file was put in under a new identity, so its flushed record has to be carried over;
    // otherwise its flushed bytes would count as never flushed.
    flushed_[files[name]->id] = flushed_[temporary->id];
  }
  temporaries_.clear();
  flushed_at_loss_.clear();
  // Taken before lost files are removed, so FlushedBeforeLoss() can also answer for a name that
  // did not survive.
  for (const auto& [key, file] : files) {
    flushed_at_loss_[key] =
        static_cast<std::int64_t>(flushed_[file->id].size());
  }
  for (auto it = files.begin(); it != files.end();) {
    if (is_lost(it->first)) {
      it = files.erase(it);
      continue;
    }
    MemoryFile& file = *it->second;
    file.bytes = SurvivingBytes(flushed_[file.id], file.bytes);
    ++it;
  }
  auto& directories = volume_.directories();
  for (auto it = directories.begin(); it != directories.end();) {
    it = is_lost(*it) ? directories.erase(it) : std::next(it);
  }
  volume_.ForgetHandles();
  pending_entries_.clear();
  unsynced_creators_.clear();
}

// Whatever the volume holds now becomes the durable state, even if power was never lost. The
// platform comes back disarmed, so another crash needs a new Arm().
void CrashPlatform::Reboot() {
  volume_.ForgetHandles();
  pending_renames_.clear();
  flushed_.clear();
  for (const auto& [key, file] : volume_.files()) {
    flushed_[file->id] = file->bytes;
  }
  pending_entries_.clear();
  unsynced_creators_.clear();
  power_lost_ = false;
  armed_ = false;
  calls_ = 0;
  // A new number makes paths of the earlier boot fail in VolumePath(), while the keys inside the
  // volume stay the same.
  boot_ = ++g_last_boot;
}

// Does not pass Enter(), so it works without power and shifts no crash point. The path must belong
// to the current boot.
bool CrashPlatform::FileBytes(const std::u16string& path, std::string* bytes) {
  std::u16string key;
  if (!VolumePath(path.c_str(), &key)) return false;
  auto it = volume_.files().find(key);
  if (it == volume_.files().end()) return false;
  *bytes = it->second->bytes;
  return true;
}

void CrashPlatform::ReplaceFile(const std::u16string& path,
                                const std::string& bytes) {
  std::u16string key;
  if (!VolumePath(path.c_str(), &key)) return;
  volume_.PutFile(key, bytes, /*new_identity=*/true);
  // The flushed record gets the same bytes, so the new content is durable at once and a crash
  // right afterwards cannot tear it.
  flushed_[volume_.files()[key]->id] = bytes;
}

// Gives the flushed size as of the last power loss. Records are kept by volume key, so a path of
// the new boot finds them after Reboot(). Zero also stands for an unknown path.
std::int64_t CrashPlatform::FlushedBeforeLoss(
    const std::u16string& path) const {
  std::u16string key;
  if (!VolumePath(path.c_str(), &key)) return 0;
  auto it = flushed_at_loss_.find(key);
  return it == flushed_at_loss_.end() ? 0 : it->second;
}

// The handle is dropped without being closed, so this user of the region never lets go of it by
// itself. The call is not counted.
void CrashPlatform::HoldRegion(const std::u16string& name, std::uint32_t size) {
  NativeHandle mapping = oravex::kNoHandle;
  (void)volume_.CreateSharedRegion(name, size, &mapping);
}

std::uint8_t* CrashPlatform::RegionBytes(const std::u16string& name) {
  return volume_.RegionBytes(name);
}

}  // namespace oravex_test
