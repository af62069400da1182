#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "demo_process.h"

extern char** environ;

namespace oravex_demo {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(other.handle_) {
  // Otherwise the destructor of the moved-from object would kill the child that now belongs to
  // this one.
  other.handle_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const std::vector<std::string>& args) {
  if (handle_ != 0) return false;
  std::vector<char*> argv;
  static char self[] = "/proc/self/exe";
  argv.push_back(self);
  // The pointers borrow from args, which outlives the spawn call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // /proc/self/exe names this very binary whatever the working directory.
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(),
                    environ) != 0) {
    return false;
  }
  handle_ = pid;
  return true;
}

bool ChildProcess::Wait(std::uint32_t timeout_ms, int* exit_code) {
  if (handle_ == 0) return false;
  pid_t pid = static_cast<pid_t>(handle_);
  // Checks before it sleeps, so a timeout of 0 still polls once; 50 gives eleven checks with ten
  // pauses of 5 ms between them.
  for (std::uint32_t waited = 0;; waited += 5) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      handle_ = 0;
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    // With no such child left to wait for, reporting an end with -1 lets the caller's loop finish.
    if (got < 0 && errno != EINTR) {
      handle_ = 0;
      *exit_code = -1;
      return true;
    }
    if (waited >= timeout_ms) return false;
    struct timespec pause = {0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void ChildProcess::Kill() {
  if (handle_ == 0) return;
  pid_t pid = static_cast<pid_t>(handle_);
  handle_ = 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the killed child so that no zombie stays; a signal that interrupts the wait only repeats
  // it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int ReportedTerminalColumns() {
  struct winsize size = {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace oravex_demo
