// The library's named shared-memory objects on Linux, where they are files
// under /dev/shm: VYN703_LOCK_<channel> and VYN703_MAGIC_<account_hex>
// (mutexes) and VYN10_MAP_<channel> (regions). A process uses an object
// while it holds flock LOCK_SH on its open of it; killed processes leave
// objects that nobody uses. On Windows each object goes with its last
// handle, so there is nothing to list there. shm_objects_posix.cc and
// shm_objects_win32.cc each define it.
#ifndef ORAVEX_TOOLS_OXLOG_SHM_OBJECTS_H_
#define ORAVEX_TOOLS_OXLOG_SHM_OBJECTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oxlog {

// False where objects go with their last handle (Windows).
bool SharedObjectsOutliveTheirUsers();

struct SharedObject {
  std::string name;  // as under /dev/shm, without a leading slash
  const char* kind = "";  // "channel mutex", "account mutex", "region"
  std::int64_t size = 0;
  std::uint32_t owner = 0;  // user id
  std::vector<std::int64_t> users;  // processes holding a lock on it
};

// Every object of the library, by name; false with *reason when the folder
// of objects cannot be read.
bool ListSharedObjects(std::vector<SharedObject>* objects,
                       std::string* reason);

// Whether a process uses the region of `channel`: always true where an
// object goes with its last handle (Windows), so a region that is there
// has users; on Linux, one that nobody holds a lock on was left by killed
// hosts, and the next open makes it afresh. True when it cannot be told.
bool RegionHasUsers(const std::u16string& channel);

enum class Removal : std::int32_t {
  kRemoved,
  kInUse,     // a process holds a lock on it (or is making it)
  kGone,      // no object has the name any more
  kFailed,    // see the reason
};

// Removes the object `name` only while no process uses it: with LOCK_EX
// taken without waiting on its own open of it, and only when that open's
// object still has the name, as the library's own last user removes it.
Removal RemoveIfUnused(const std::string& name, std::string* reason);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_SHM_OBJECTS_H_
