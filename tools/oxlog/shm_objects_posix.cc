#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "channel/channel_names.h"
#include "output.h"
#include "platform/posix_named_objects.h"
#include "proc_locks.h"
#include "reservation/reservation_format.h"
#include "shm_objects.h"

namespace oxlog {
namespace {

constexpr char kObjectFolder[] = "/dev/shm";
constexpr int kLockTableLooks = 3;

// The name under which /dev/shm lists the object that the library calls
// `name`, by the POSIX layer's own mapping; empty when it maps to none.
std::string ListedName(const std::u16string& name) {
  std::string object;
  if (!oravex::posix::ObjectName(name.c_str(), &object)) return std::string();
  return object.substr(1);  // without the leading '/'
}

struct Prefix {
  std::string text;
  const char* kind;
};

const std::vector<Prefix>& Prefixes() {
  static const std::vector<Prefix> prefixes = {
      {ListedName(oravex::ChannelMutexName(u"")), "channel mutex"},
      {ListedName(oravex::kReservationMutexPrefix), "account mutex"},
      {ListedName(oravex::RegionName(u"")), "region"},
  };
  return prefixes;
}

const char* KindOf(const std::string& name) {
  for (const Prefix& prefix : Prefixes()) {
    if (!prefix.text.empty() &&
        name.compare(0, prefix.text.size(), prefix.text) == 0) {
      return prefix.kind;
    }
  }
  return nullptr;
}

// The users of one object in a few readings of the lock table.
std::vector<std::int64_t> UsersOf(const std::vector<FlockHolder>& table,
                                  const struct stat& info) {
  std::vector<std::int64_t> users;
  for (const FlockHolder& holder : HoldersOf(table, info.st_dev, info.st_ino)) {
    users.push_back(holder.pid);
  }
  // unique drops only neighbouring equals, so the sort must come first. A process repeats when
  // several readings saw its lock or when it holds more than one.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

}  // namespace

bool SharedObjectsOutliveTheirUsers() { return true; }

bool ListSharedObjects(std::vector<SharedObject>* objects,
                       std::string* reason) {
  objects->clear();
  std::vector<FlockHolder> table;
  for (int look = 0; look < kLockTableLooks; ++look) {
    if (!ReadFlockTable(&table)) {
      *reason = "/proc/locks: " + OsReason(errno);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::directory_iterator entry(kObjectFolder, error);
  if (error) {
    *reason = std::string(kObjectFolder) + ": " + error.message();
    return false;
  }
  // A failure in the middle of the walk ends it, as the end of the folder.
  for (; !error && entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const char* kind = KindOf(name);
    if (kind == nullptr) continue;
    struct stat info;
    const std::string path = std::string(kObjectFolder) + "/" + name;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    SharedObject object;
    object.name = name;
    object.kind = kind;
    object.size = info.st_size;
    object.owner = info.st_uid;
    object.users = UsersOf(table, info);
    objects->push_back(std::move(object));
  }
  std::sort(objects->begin(), objects->end(),
            [](const SharedObject& a, const SharedObject& b) {
              return a.name < b.name;
            });
  return true;
}

bool RegionHasUsers(const std::u16string& channel) {
  const std::string name = ListedName(oravex::RegionName(channel));
  if (name.empty()) return true;
  const std::string path = std::string(kObjectFolder) + "/" + name;
  std::vector<FlockHolder> table;
  struct stat info;
  // Read the table after the object is found, so that a user that made it
  // is in the table read.
  if (::lstat(path.c_str(), &info) != 0) return errno != ENOENT;
  for (int look = 0; look < kLockTableLooks; ++look) {
    if (!ReadFlockTable(&table)) return true;
    if (!UsersOf(table, info).empty()) return true;
  }
  return false;
}

Removal RemoveIfUnused(const std::string& name, std::string* reason) {
  // The prefix alone would let "VYN10_MAP_a/b" through, which is not an entry directly in the
  // folder.
  if (KindOf(name) == nullptr || name.find('/') != std::string::npos) {
    *reason = "not a name of the library's objects";
    return Removal::kFailed;
  }
  const std::string object = "/" + name;
  // Without O_CREAT a missing object gives ENOENT instead of being made anew, and flock needs no
  // write access for LOCK_EX.
  const int fd = ::shm_open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC,
                            0);
  if (fd < 0) {
    if (errno == ENOENT) return Removal::kGone;
    *reason = OsReason(errno);
    return Removal::kFailed;
  }
  // Starts as kFailed, so the branches for failed calls below only have to set the reason.
  Removal outcome = Removal::kFailed;
  // `mine` is the object behind fd, `named` is whatever has the name now. They differ when the
  // object was unlinked and made again between the open and the lock; unlinking by name would then
  // take away the new object.
  struct stat mine;
  struct stat named;
  const std::string path = std::string(kObjectFolder) + "/" + name;
  // LOCK_EX conflicts with every user's LOCK_SH, so getting it shows that nobody else holds a
  // lock; LOCK_NB turns a wait into EWOULDBLOCK.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      outcome = Removal::kInUse;
    } else {
      *reason = OsReason(errno);
    }
  } else if (::fstat(fd, &mine) != 0) {
    *reason = OsReason(errno);
  } else if (mine.st_nlink != 1 || ::lstat(path.c_str(), &named) != 0 ||
             named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    // Its last user removed it in between; the name may be a new object's.
    outcome = Removal::kGone;
  } else if (::shm_unlink(object.c_str()) != 0) {
    *reason = OsReason(errno);
  } else {
    outcome = Removal::kRemoved;
  }
  ::close(fd);  // lets go of LOCK_EX
  return outcome;
}

}  // namespace oxlog
