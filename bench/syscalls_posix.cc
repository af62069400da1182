// System calls per call, counted by the kernel itself: a counting perf
// event on the raw_syscalls:sys_enter tracepoint, for this thread alone.
// Nothing traces, samples or stops the process (no ptrace, no seccomp, no
// perf tool); every system call the thread enters, the C library's own
// included, adds one, so a change that adds a call shows as a whole step.
// Each read of the counter is a system call too and is taken off. Needs
// tracefs (run.sh mounts it for root) and root or perf_event_paranoid -1.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"

namespace oravex_bench {
namespace {

constexpr const char* kTracepointIds[] = {
    "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
    "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id",
};

// The counter's descriptor, opened once for the bench's thread, or -1 with
// the reason.
int Counter(std::string* why_not) {
  static std::string reason;
  static const int fd = [] {
    long long id = -1;
    for (const char* path : kTracepointIds) {
      if (std::FILE* file = std::fopen(path, "r")) {
        if (std::fscanf(file, "%lld", &id) != 1) id = -1;
        std::fclose(file);
        if (id >= 0) break;
      }
    }
    if (id < 0) {
      reason = "no tracefs (mount -t tracefs nodev /sys/kernel/tracing)";
      return -1;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    const long opened =
        ::syscall(SYS_perf_event_open, &attr, 0 /* this thread */,
                  -1 /* any CPU */, -1, PERF_FLAG_FD_CLOEXEC);
    if (opened < 0) {
      reason = "perf_event_open refused (root or perf_event_paranoid -1)";
      return -1;
    }
    return static_cast<int>(opened);
  }();
  if (fd < 0) *why_not = reason;
  return fd;
}

bool ReadCounter(int fd, std::uint64_t* value) {
  return ::read(fd, value, sizeof *value) == sizeof *value;
}

}  // namespace

bool CountSyscalls(int calls, const std::function<bool()>& call,
                   SyscallCount* count, std::string* why_not) {
  const int fd = Counter(why_not);
  if (fd < 0) return false;
  std::vector<double> per_call;
  for (int i = 0; i < calls; ++i) {
    std::uint64_t before = 0, after = 0;
    if (!ReadCounter(fd, &before)) break;
    const bool ok = call();
    if (!ReadCounter(fd, &after) || !ok) {
      *why_not = "the call failed";
      return false;
    }
    per_call.push_back(static_cast<double>(after - before - 1));  // the read
  }
  if (per_call.empty()) {
    *why_not = "reading the counter failed";
    return false;
  }
  count->median = Median(per_call);
  count->fewest = *std::min_element(per_call.begin(), per_call.end());
  count->most = *std::max_element(per_call.begin(), per_call.end());
  return true;
}

}  // namespace oravex_bench
