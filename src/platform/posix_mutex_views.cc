/*
 * Counts the users of each mapping in a list guarded by one mutex. Acquire matches an entry by
 * device and inode or maps a new one, and Release finds it again by address. An entry whose kept
 * flag is false, from the start or after Forget, is matched no more and goes with its last user.
 */
#include "platform/posix_mutex_views.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace oravex {

namespace {

// The name normally still refers to the object; when it does not, the view
// is made through `fd` and not kept.
void* MapUnlocked(const std::string& name, int fd, const struct stat& info,
                  std::size_t size, bool* kept) {
  const int saved_errno = errno;
  const int own = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat own_info;
  *kept = own >= 0 && ::fstat(own, &own_info) == 0 &&
          own_info.st_dev == info.st_dev && own_info.st_ino == info.st_ino;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                      *kept ? own : fd, 0);
  const int map_errno = errno;
  // The mapping outlives this descriptor, so closing it leaves the view valid.
  if (own >= 0) (void)::close(own);
  // A failed shm_open or close must not show in errno when the mapping succeeded.
  errno = view == MAP_FAILED ? map_errno : saved_errno;
  return view == MAP_FAILED ? nullptr : view;
}

}  // namespace

void* MutexViews::Acquire(const std::string& name, int fd,
                         const struct stat& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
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
    // The count starts at 1 for this caller; if the list cannot grow, the view is unmapped, since
    // no Release could find it.
    entries_.push_back(Entry{info.st_dev, info.st_ino, view, 1, kept});
  } catch (...) {
    ::munmap(view, size_);
    errno = ENOMEM;
    return nullptr;
  }
  return view;
}

void MutexViews::Release(void* view) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.view == view; });
  if (found == entries_.end()) return;
  Entry released = *found;
  --released.users;
  entries_.erase(found);
  if (!released.kept && released.users == 0) {
    ::munmap(released.view, size_);
    return;
  }
  // Going to the end at each release keeps idle entries in order, longest idle first.
  entries_.push_back(released);
  std::size_t idle = 0;
  for (const Entry& entry : entries_) idle += entry.users == 0;
  // With a limit of 16 and 17 idle views, the first idle one is unmapped; entries in use are
  // passed over and don't count.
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

void MutexViews::Forget(const struct stat& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (entry->kept && entry->device == info.st_dev &&
        entry->inode == info.st_ino) {
      if (entry->users == 0) {
        ::munmap(entry->view, size_);
        entry = entries_.erase(entry);
        continue;
      }
      entry->kept = false;
    }
    ++entry;
  }
}

}  // namespace oravex
