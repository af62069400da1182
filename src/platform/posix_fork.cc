#include "platform/posix_fork.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace oravex {
namespace {

struct Mapping {
  void* address;
  std::size_t size;
};

// Lives as long as the process: a descriptor may be closed during exit.
struct ForkLists {
  std::mutex mutex;
  std::vector<int> descriptors;
  std::vector<Mapping> mappings;
  // Opened by the fork's prepare step, for the child to copy.
  int inert = -1;
  std::atomic<std::uint32_t> generation{0};
};

ForkLists& Lists();

void BeforeFork() {
  ForkLists& lists = Lists();
  lists.mutex.lock();
  if (!lists.descriptors.empty()) {
    lists.inert = ::open("/", O_PATH | O_CLOEXEC);
  }
}

void InParent() {
  ForkLists& lists = Lists();
  if (lists.inert >= 0) (void)::close(lists.inert);
  lists.inert = -1;
  lists.mutex.unlock();
}

// Runs in the child only, on the thread that forked, alone. Without an
// inert descriptor (none could be opened) a number is closed instead.
void InChild() {
  ForkLists& lists = Lists();
  for (int fd : lists.descriptors) {
    if (lists.inert < 0 || ::dup3(lists.inert, fd, O_CLOEXEC) < 0) {
      (void)::close(fd);
    }
  }
  for (const Mapping& mapping : lists.mappings) {
    (void)::mmap(mapping.address, mapping.size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
  lists.descriptors.clear();
  lists.mappings.clear();
  if (lists.inert >= 0) (void)::close(lists.inert);
  lists.inert = -1;
  lists.generation.fetch_add(1, std::memory_order_relaxed);
  lists.mutex.unlock();
}

ForkLists& Lists() {
  static ForkLists* const lists = [] {
    ForkLists* made = new ForkLists;
    // Without it a child keeps what it inherits, as before.
    (void)::pthread_atfork(BeforeFork, InParent, InChild);
    return made;
  }();
  return *lists;
}

}  // namespace

ForkExclusion::ForkExclusion() { Lists().mutex.lock(); }

ForkExclusion::~ForkExclusion() { Lists().mutex.unlock(); }

bool ForkExclusion::ListDescriptor(int fd) {
  try {
    Lists().descriptors.push_back(fd);
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

void ForkExclusion::CloseDescriptor(int fd) {
  std::vector<int>& descriptors = Lists().descriptors;
  auto found = std::find(descriptors.begin(), descriptors.end(), fd);
  if (found != descriptors.end()) descriptors.erase(found);
  // Never retried: the descriptor is gone whatever close reports.
  (void)::close(fd);
}

bool ForkExclusion::ListMapping(void* address, std::size_t size) {
  try {
    Lists().mappings.push_back(Mapping{address, size});
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

void ForkExclusion::Unmap(void* address, std::size_t size) {
  std::vector<Mapping>& mappings = Lists().mappings;
  auto found = std::find_if(mappings.begin(), mappings.end(),
                            [&](const Mapping& m) { return m.address == address; });
  if (found != mappings.end()) mappings.erase(found);
  (void)::munmap(address, size);
}

std::uint32_t ForkGeneration() {
  return Lists().generation.load(std::memory_order_relaxed);
}

}  // namespace oravex
