/*
 * Keeps idle descriptors, mutex handles and mapped views for reuse, each kind in a vector behind
 * its own mutex. For descriptors and handles, Take moves ownership out to the caller and Keep
 * moves it in, handing back whatever no longer fits so that the caller closes it outside the lock.
 * Views stay in their vector while in use and carry a user count: Acquire raises it, Release
 * lowers it, and Forget cuts an object off from later Acquires.
 */
#include "platform/posix_kept.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace oravex {

FileStamp FileStamp::Of(const struct stat& info) {
  FileStamp stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.mode = info.st_mode;
  stamp.owner = info.st_uid;
  stamp.group = info.st_gid;
  return stamp;
}

// Size and times are not part of a stamp, so a log that has grown still matches, while a chmod of
// the same inode does not.
bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
         a.owner == b.owner && a.group == b.group;
}

int KeptFiles::Take(const std::string& path, FileStamp* stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.path == path; });
  if (found == entries_.end()) return -1;
  const int fd = found->fd;
  *stamp = found->stamp;
  entries_.erase(found);
  return fd;
}

int KeptFiles::Keep(const std::string& path, int fd,
                    const FileStamp& stamp) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.path == path; });
  if (found != entries_.end()) return fd;
  try {
    entries_.push_back(Entry{path, fd, stamp});
  } catch (...) {
    // Called while a handle closes, which must not throw: the descriptor
    // goes back to be closed instead of kept.
    return fd;
  }
  // Counted with the new entry already in: at limit 2 a third path makes 3 and pushes out the
  // first, and at limit 0 the descriptor just added comes straight back.
  if (entries_.size() <= limit_) return -1;
  const int oldest = entries_.front().fd;
  entries_.erase(entries_.begin());
  return oldest;
}

std::intptr_t KeptMutexes::Take(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.name == name; });
  if (found == entries_.end()) return 0;
  const std::intptr_t handle = found->handle;
  entries_.erase(found);
  return handle;
}

std::intptr_t KeptMutexes::Keep(const std::string& name,
                                std::intptr_t handle) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.name == name; });
  if (found != entries_.end()) return handle;
  try {
    entries_.push_back(Entry{name, handle});
  } catch (...) {
    return handle;
  }
  if (entries_.size() <= limit_) return 0;
  const std::intptr_t oldest = entries_.front().handle;
  entries_.erase(entries_.begin());
  return oldest;
}

std::vector<std::intptr_t> KeptMutexes::TakeAll() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::intptr_t> handles;
  // Reserving first means the push_backs below cannot throw out of this noexcept method. If it
  // fails, the result is empty and the handles stay in the set.
  try {
    handles.reserve(entries_.size());
  } catch (...) {
    return handles;
  }
  for (const Entry& entry : entries_) handles.push_back(entry.handle);
  entries_.clear();
  return handles;
}

namespace {

// The name normally still refers to the object; when it does not, the view
// is made through `fd` and not kept.
void* MapUnlocked(const std::string& name, int fd, const struct stat& info,
                  std::size_t size, bool* kept) {
  // A failed shm_open here is no failure of the whole, as `fd` can still be mapped, so its errno
  // must not show after a success.
  const int saved_errno = errno;
  const int own = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat own_info;
  *kept = own >= 0 && ::fstat(own, &own_info) == 0 &&
          own_info.st_dev == info.st_dev && own_info.st_ino == info.st_ino;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                      *kept ? own : fd, 0);
  // Read before close, which could overwrite the reason mmap failed.
  const int map_errno = errno;
  if (own >= 0) (void)::close(own);
  errno = view == MAP_FAILED ? map_errno : saved_errno;
  return view == MAP_FAILED ? nullptr : view;
}

}  // namespace

void* KeptViews::Acquire(const std::string& name, int fd,
                         const struct stat& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    // An entry that is not kept is passed over even for the same object: its mapping holds a
    // caller's locked open, or the object was forgotten.
    if (entry.kept && entry.device == info.st_dev &&
        entry.inode == info.st_ino) {
      ++entry.users;
      return entry.view;
    }
  }
  bool kept = false;
  void* view = MapUnlocked(name, fd, info, size_, &kept);
  if (view == nullptr) return nullptr;
  try {
    entries_.push_back(Entry{info.st_dev, info.st_ino, view, 1, kept});
  } catch (...) {
    ::munmap(view, size_);
    errno = ENOMEM;
    return nullptr;
  }
  return view;
}

void KeptViews::Release(void* view) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.view == view; });
  if (found == entries_.end()) return;
  // Copied out because the entry is erased and appended again, which keeps the vector in release
  // order.
  Entry released = *found;
  --released.users;
  entries_.erase(found);
  if (!released.kept && released.users == 0) {
    ::munmap(released.view, size_);
    return;
  }
  entries_.push_back(released);
  // With an idle limit of 1 and the entries idle A, used B and just released C, the count is 2: A
  // is unmapped, the count falls to 1 and the loop stops before C.
  std::size_t idle = 0;
  for (const Entry& entry : entries_) idle += entry.users == 0;
  for (auto entry = entries_.begin(); idle > idle_limit_ && entry != entries_.end();) {
    if (entry->users == 0) {
      ::munmap(entry->view, size_);
      entry = entries_.erase(entry);
      --idle;
    } else {
      ++entry;
    }
  }
}

void KeptViews::Forget(const struct stat& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (entry->kept && entry->device == info.st_dev &&
        entry->inode == info.st_ino) {
      if (entry->users == 0) {
        ::munmap(entry->view, size_);
        entry = entries_.erase(entry);
        continue;
      }
      // Users keep a valid view; the cleared flag hides it from Acquire and makes the Release that
      // reaches zero users unmap it.
      entry->kept = false;
    }
    ++entry;
  }
}

}  // namespace oravex
