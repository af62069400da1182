// A platform table for tests that loses power. Its files live in a
// MemoryVolume; for every file it keeps what was flushed besides what was
// only written, and for every created file and directory whether its
// directory entry is on stable storage yet. At a chosen call power is
// lost: each file's unflushed bytes are dropped, kept or torn at a sector
// boundary, and each entry not yet durable goes or stays, as the seed
// decides. Every process dies with it: handles, mutexes and shared regions
// are gone, and until Reboot every call fails without effect.
//
// A new process after the crash sees the volume at a new mount path
// (MountPath): the library keeps per-process state keyed by path (the
// registry's index), and a path it has never seen is the state of a
// process that has just started.
#ifndef ORAVEX_TESTS_SUPPORT_CRASH_PLATFORM_H_
#define ORAVEX_TESTS_SUPPORT_CRASH_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/memory_volume.h"

namespace oravex_test {

// When a created file's or directory's entry reaches stable storage.
enum class EntryDurability {
  // The POSIX layer: a new directory's parent is synced inside its
  // create, and a created file's parent on the first flush of the handle
  // that created it. Syncing a directory makes every entry in it durable.
  kPosixLayer,
  // The Windows layer adds nothing to NTFS, which journals every metadata
  // change in one ordered log and commits that log up to the present when
  // any file is flushed. So every entry made before a flush is durable
  // after it, and one made since the last flush may be lost.
  kNtfsJournal,
};

// What happens to what was not on stable storage at the crash.
enum class LossChoice {
  kDrop,  // every unflushed byte and non-durable entry is gone
  kKeep,  // everything written reached the disk after all
  kTear,  // per file: the new bytes reached the disk up to a 512- or
          // 4096-byte boundary, the rest is cut off or reads zero; per
          // entry: kept or gone
};

const char* LossChoiceName(LossChoice choice);
const char* EntryDurabilityName(EntryDurability durability);

class CrashPlatform {
 public:
  // Installs the table over an empty volume holding one durable directory,
  // BaseDir(); at most one is installed at a time.
  explicit CrashPlatform(EntryDurability durability);
  ~CrashPlatform();
  CrashPlatform(const CrashPlatform&) = delete;
  CrashPlatform& operator=(const CrashPlatform&) = delete;

  // Counts calls from now on; power is lost at call `crash_at` (from 1),
  // before it does anything. 0 only counts.
  void Arm(std::int64_t crash_at, LossChoice choice, std::uint32_t seed);
  // Stops counting; calls made now (a check's) never crash.
  void Disarm();
  std::int64_t Calls() const { return calls_; }
  bool PowerLost() const { return power_lost_; }

  // Runs right before power is lost, while the dying processes' regions
  // are still readable (RegionBytes).
  void set_before_power_loss(std::function<void()> hook) {
    before_power_loss_ = std::move(hook);
  }

  // A new boot: the volume holds what survived, all of it durable now, at
  // a new mount path; calls work again.
  void Reboot();

  // The durable base directory of this boot: kPathSeparator + "oxcrash" +
  // the boot number (unique in the process) + kPathSeparator + "base".
  std::u16string BaseDir() const;

  // Direct access to the volume by full path of this boot; never counted.
  bool FileBytes(const std::u16string& path, std::string* bytes);
  // Replaces a file with new contents (as a move into place would);
  // durable at once.
  void ReplaceFile(const std::u16string& path, const std::string& bytes);
  // Takes a handle on a region, as a peer process that has it open does;
  // the handle dies with the boot.
  void HoldRegion(const std::u16string& name, std::uint32_t size);
  std::uint8_t* RegionBytes(const std::u16string& name);

  // What the losses of the last crash were: files whose unflushed bytes
  // were torn, and entries that were lost.
  int torn_files() const { return torn_files_; }
  int lost_entries() const { return lost_entries_; }
  // How many bytes of the file at `path` (this boot's mount) had been
  // flushed when power was lost; 0 for a file that was not there.
  std::int64_t FlushedBeforeLoss(const std::u16string& path) const;

  // Steps of a folder that a tool makes beside the library's table, with
  // paths of this boot's mount; each counts as a call, and power may be
  // lost at it. A second name for a file is durable once its folder is
  // synced (NTFS: once the journal is committed). A rename over another
  // file may be undone by a crash until its folder is synced; on NTFS it is
  // written through, so it and every entry made before it are durable when
  // it returns.
  oravex::PlatformStatus LinkFile(const std::u16string& existing,
                                  const std::u16string& name);
  oravex::PlatformStatus RenameOver(const std::u16string& from,
                                    const std::u16string& to);
  oravex::PlatformStatus SyncFolder(const std::u16string& folder);

  // Called by the table's entries: counts the call and loses power at the
  // armed one. False when the call must fail without effect.
  bool Enter();
  // A path of this boot's mount, as the volume's key; false otherwise.
  bool VolumePath(const char16_t* path, std::u16string* key) const;

  MemoryVolume& volume() { return volume_; }
  void Created(const std::u16string& key, oravex::NativeHandle file);
  void MadeDirectory(const std::u16string& key);
  void Flushed(oravex::NativeHandle file);
  void Closed(oravex::NativeHandle file);
  void MadeTemporary(const std::u16string& key, oravex::NativeHandle file);
  void Placed(const std::u16string& key, oravex::NativeHandle file);

 private:
  struct PendingRename {
    std::u16string from;
    std::u16string to;
    std::shared_ptr<MemoryFile> moved;
    std::shared_ptr<MemoryFile> replaced;  // null: `to` was free
  };

  void LosePower();
  void UndoRenamesLostAtCrash();
  void CommitJournal();
  std::string SurvivingBytes(const std::string& durable,
                             const std::string& written);
  void SyncDirectory(const std::u16string& directory);
  bool EntrySurvives(const std::u16string& key);

  EntryDurability durability_;
  MemoryVolume volume_;
  // The flushed contents of every file, by its identity.
  std::map<std::uint64_t, std::string> flushed_;
  // Entries created and not yet on stable storage.
  std::set<std::u16string> pending_entries_;
  // Flushed sizes at the last loss, by volume path.
  std::map<std::u16string, std::int64_t> flushed_at_loss_;
  // Renames not yet durable, oldest first.
  std::vector<PendingRename> pending_renames_;
  // Temporary files not yet placed, by handle, with the name each has on
  // the disk meanwhile.
  std::map<oravex::NativeHandle, std::u16string> temporaries_;
  int temporaries_made_ = 0;
  // Handles that created their file and have not flushed it yet.
  std::map<oravex::NativeHandle, std::u16string> unsynced_creators_;
  std::int64_t calls_ = 0;
  std::int64_t crash_at_ = 0;
  bool armed_ = false;
  bool power_lost_ = false;
  LossChoice choice_ = LossChoice::kDrop;
  std::mt19937 random_;
  int boot_;
  int torn_files_ = 0;
  int lost_entries_ = 0;
  std::function<void()> before_power_loss_;
  oravex::PlatformOps table_;
};

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_CRASH_PLATFORM_H_
