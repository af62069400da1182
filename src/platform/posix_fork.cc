#include "platform/posix_fork.h"

#include "platform/process_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// The library's process-wide locks; a handful, each made once.
constexpr int kMaxProcessLocks = 4;

// Lives as long as the process: a descriptor may be closed during exit.
struct ForkLists {
  // Taken by a fork before `mutex`, in this order: a call holds its
  // process lock while it lists and unlists descriptors.
  std::mutex* process_locks[kMaxProcessLocks] = {};
  std::atomic<int> process_lock_count{0};
  int process_locks_held = 0;  // by the fork under way
  std::mutex mutex;
  std::vector<int> descriptors;
  std::vector<Mapping> mappings;
  // Opened by the fork's prepare step, for the child to copy.
  int inert = -1;
  std::atomic<std::uint32_t> generation{0};
};

ForkLists& Lists();

void ReleaseProcessLocks(ForkLists& lists) {
  for (int i = lists.process_locks_held; i-- > 0;) {
    lists.process_locks[i]->unlock();
  }
  lists.process_locks_held = 0;
}

void BeforeFork() {
  ForkLists& lists = Lists();
  const int count = lists.process_lock_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) lists.process_locks[i]->lock();
  lists.process_locks_held = count;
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
  ReleaseProcessLocks(lists);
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
  ReleaseProcessLocks(lists);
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

void HoldAcrossFork(std::mutex* lock) {
  ForkLists& lists = Lists();
  std::lock_guard<std::mutex> guard(lists.mutex);
  const int count = lists.process_lock_count.load(std::memory_order_relaxed);
  // The library makes two; more would be a change of its own design.
  if (count == kMaxProcessLocks) std::abort();
  lists.process_locks[count] = lock;
  lists.process_lock_count.store(count + 1, std::memory_order_release);
}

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
