// What the POSIX table keeps from one call to the next, so that the opens
// the library makes on every call cost less than fresh ones while giving
// exactly their outcomes.
//
// KeptFiles. A log's descriptor stays open, without its flock, after
//   keep_file, with the stamp of its file. The next open of the same path
//   takes it back, and uses it only while the path still names a file with
//   that stamp (one stat); a file deleted, replaced or made unwritable in
//   between is opened afresh. Without the flock nobody is refused, just as
//   if the file were closed.
//
// KeptViews. The mapping of a mutex object stays after close_mutex, found
//   again by the object's device and inode, so that an open maps nothing
//   while the object lives. A mapping holds on to the open it was made
//   through, and with it that open's flock, so a kept view is made through
//   an open of its own that never locks: the users' flock count, and with
//   it the making afresh of a mutex whose users are gone, stay as they were.
//   A view keeps its object's memory but not its name: the last user of a
//   mutex removes the name and forgets the object, so that no idle view of
//   a removed object lingers; an object that another process removed keeps
//   an idle view until the idle bound drops it (its inode cannot be reused
//   while mapped, so the view is never handed out for another object).
//
// KeptMutexes. A mutex handle after keep_mutex, without its flock, so that
//   it no longer counts its process among the object's users, but with its
//   descriptor and its view. The next create of the same name takes it
//   back and joins the users again as a fresh open would (platform_posix.cc).
//
// All hold a bounded number of idle entries and are safe for any thread.
#ifndef ORAVEX_PLATFORM_POSIX_KEPT_H_
#define ORAVEX_PLATFORM_POSIX_KEPT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace oravex {

// What decides the outcome of opening a path for writing, apart from locks.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  static FileStamp Of(const struct stat& info);
  friend bool operator==(const FileStamp& a, const FileStamp& b);
};

class KeptFiles {
 public:
  explicit KeptFiles(std::size_t limit) : limit_(limit) {}
  // Lives as long as the process, like the descriptors it keeps.
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // The descriptor kept for `path`, removed from the set, with its file's
  // stamp in *stamp; -1 when there is none. The caller checks the stamp
  // against the path.
  int Take(const std::string& path, FileStamp* stamp);

  // Keeps `fd`, which holds no flock, for the next Take of `path`. Returns
  // the descriptor the caller closes, if any (-1 for none): `fd` itself when
  // `path` has a descriptor kept already or memory runs out, else the
  // longest kept one beyond the limit. Never throws.
  [[nodiscard]] int Keep(const std::string& path, int fd,
                         const FileStamp& stamp) noexcept;

 private:
  struct Entry {
    std::string path;
    int fd;
    FileStamp stamp;
  };
  const std::size_t limit_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

class KeptViews {
 public:
  KeptViews(std::size_t size, std::size_t idle_limit)
      : size_(size), idle_limit_(idle_limit) {}
  // Views stay mapped: a thread may still own a mutex in one.
  KeptViews(const KeptViews&) = delete;
  KeptViews& operator=(const KeptViews&) = delete;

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

// Idle handles by name, the least recently kept given back beyond a limit.
class KeptMutexes {
 public:
  explicit KeptMutexes(std::size_t limit) : limit_(limit) {}
  // Lives as long as the process; its owner closes what it holds at exit.
  KeptMutexes(const KeptMutexes&) = delete;
  KeptMutexes& operator=(const KeptMutexes&) = delete;

  // The handle kept for `name`, removed from the set; 0 when there is none.
  std::intptr_t Take(const std::string& name);

  // Keeps `handle` for the next Take of `name`. Returns the handle the
  // caller closes, if any (0 for none): `handle` itself when `name` has one
  // kept already or memory runs out, else the longest kept one beyond the
  // limit. Never throws.
  [[nodiscard]] std::intptr_t Keep(const std::string& name,
                                   std::intptr_t handle) noexcept;

  // Every kept handle, removed from the set.
  std::vector<std::intptr_t> TakeAll() noexcept;

 private:
  struct Entry {
    std::string name;
    std::intptr_t handle;
  };
  const std::size_t limit_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_KEPT_H_
