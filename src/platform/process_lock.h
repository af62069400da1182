// ProcessLock: one of the library's process-wide locks (the channel's, the
// registry's), which a fork of the process waits for.
//
// A child forked without exec has only the thread that forked. A lock that
// another thread held at the fork would stay locked in the child for good,
// so every fork takes each ProcessLock first, in the order they were made,
// and gives them back on both sides. A fork therefore waits for the calls
// running in other threads to end, which is bounded by their mutex waits.
// Each is made once and never destroyed: another thread may still be in a
// call while the process exits.
#ifndef ORAVEX_PLATFORM_PROCESS_LOCK_H_
#define ORAVEX_PLATFORM_PROCESS_LOCK_H_

#include <mutex>

namespace oravex {

// Where processes fork (POSIX), makes every later fork take `lock` before
// it copies the process and release it in parent and child alike. Nothing
// where they do not (Windows).
void HoldAcrossFork(std::mutex* lock);

class ProcessLock {
 public:
  ProcessLock() { HoldAcrossFork(&mutex_); }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_PROCESS_LOCK_H_
