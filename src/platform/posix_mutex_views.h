// The mappings of mutex objects, shared by the handles of one object in
// this process and kept for a few idle objects, so that opening a handle
// maps nothing while its object lives.
//
// A mapping holds on to the open it was made through, and with it that
// open's flock, so a view is made through an open of its own that never
// locks: the users' flock count, and with it the making afresh of a mutex
// whose users are gone, stay as they were. A view keeps its object's memory
// but not its name: the last user of a mutex removes the name and forgets
// the object, so that no idle view of a removed object lingers; an object
// that another process removed keeps an idle view until the idle bound
// drops it (its inode cannot be reused while mapped, so the view is never
// handed out for another object). Safe for any thread.
#ifndef ORAVEX_PLATFORM_POSIX_MUTEX_VIEWS_H_
#define ORAVEX_PLATFORM_POSIX_MUTEX_VIEWS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace oravex {

class MutexViews {
 public:
  MutexViews(std::size_t size, std::size_t idle_limit)
      : size_(size), idle_limit_(idle_limit) {}
  // Views stay mapped: a thread may still own a mutex in one.
  MutexViews(const MutexViews&) = delete;
  MutexViews& operator=(const MutexViews&) = delete;

  // A shared read-write view of the object `name`, open as `fd`, whose stat
  // is `info`: the one kept for that object or a new mapping. nullptr with
  // errno set on failure.
  void* Acquire(const std::string& name, int fd, const struct stat& info);

  // Ends one Acquire of `view`; unmaps the longest idle views beyond the
  // idle limit.
  void Release(void* view);

  // Forgets the object whose stat is `info`, once its name is removed: no
  // later Acquire finds it. An idle view of it is unmapped now, one still in
  // use at its last Release.
  void Forget(const struct stat& info);

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    void* view;
    std::size_t users;
    bool kept;  // false: mapped through a locked open, unmapped when idle
  };
  const std::size_t size_;
  const std::size_t idle_limit_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // in the order of their last release
};

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_MUTEX_VIEWS_H_
