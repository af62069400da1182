// What a child forked without exec keeps of the library's descriptors and
// mappings: nothing that holds a lock. (Its process-wide locks are free in
// the child too: the fork takes them first, process_lock.h.)
//
// A descriptor is inherited across fork with its open file description,
// and a flock belongs to that description: a child that kept its parent's
// lease or ready marker would hold the parent's side after the parent died,
// and a flock call of the child's would change the parent's lock. A shared
// mapping made through a locked descriptor holds that lock as well. Every
// such descriptor and mapping is listed here while it is in use. In the
// child, before fork returns, each listed descriptor number is made to
// refer to an inert descriptor (O_PATH), on which every read, write, lock
// and mapping fails, and each listed mapping becomes private zero memory.
// The numbers and addresses stay taken until their handles let go of them,
// so no later call reaches another file through a reused number;
// ForkGeneration() tells the handles made before the fork.
//
// A file's descriptor is opened and listed, and any listed descriptor
// unlisted and closed, under one ForkExclusion, which fork waits for, so
// that no child sees one open but not listed. A named object's descriptor
// is listed once the object is joined: a fork during the join leaves that
// one open in the child, which then counts among the object's users until
// it ends.
#ifndef ORAVEX_PLATFORM_POSIX_FORK_H_
#define ORAVEX_PLATFORM_POSIX_FORK_H_

#include <cstddef>
#include <cstdint>

namespace oravex {

// While one lives, no fork of this process starts. Not recursive: a thread
// holds at most one at a time.
class ForkExclusion {
 public:
  ForkExclusion();
  ~ForkExclusion();
  ForkExclusion(const ForkExclusion&) = delete;
  ForkExclusion& operator=(const ForkExclusion&) = delete;

  // Lists `fd`; false, with errno ENOMEM, when memory runs out.
  bool ListDescriptor(int fd);
  // Closes `fd`, listed or not, and unlists it.
  void CloseDescriptor(int fd);

  // Lists a shared mapping; false, with errno ENOMEM, when memory runs out.
  bool ListMapping(void* address, std::size_t size);
  // Unmaps `address`, listed or not, and unlists it.
  void Unmap(void* address, std::size_t size);
};

// Changes in a forked child: a handle made under another generation has
// lost its descriptor and must not use it.
std::uint32_t ForkGeneration();

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_FORK_H_
