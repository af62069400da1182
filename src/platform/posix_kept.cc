#include "platform/posix_kept.h"

#include <errno.h>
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

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
         a.owner == b.owner && a.group == b.group;
}

int KeptFiles::Take(const std::string& path, FileStamp* stamp) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.path == path; });
    if (found == entries_.end()) return -1;
    entry = std::move(*found);
    entries_.erase(found);
  }
  // The one path lookup that stands in for the open.
  const int saved_errno = errno;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !(FileStamp::Of(info) == entry.stamp)) {
    (void)::close(entry.fd);
    errno = saved_errno;
    return -1;
  }
  *stamp = entry.stamp;
  return entry.fd;
}

void KeptFiles::Keep(const std::string& path, int fd, const FileStamp& stamp) {
  int surplus = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.path == path; });
    if (found != entries_.end()) {
      surplus = fd;
    } else {
      if (entries_.size() >= limit_) {
        surplus = entries_.front().fd;
        entries_.erase(entries_.begin());
      }
      entries_.push_back(Entry{path, fd, stamp});
    }
  }
  if (surplus >= 0) (void)::close(surplus);
}

void* KeptViews::Acquire(int fd, const struct stat& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.device == info.st_dev && entry.inode == info.st_ino) {
      ++entry.users;
      return entry.view;
    }
  }
  void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return nullptr;
  try {
    entries_.push_back(Entry{info.st_dev, info.st_ino, view, 1});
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
  Entry released = *found;
  --released.users;
  entries_.erase(found);
  entries_.push_back(released);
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

}  // namespace oravex
