// What the demo host needs from the operating system beyond the standard
// library: its own arguments as UTF-8, starting copies of itself as the two
// sides, and whether its output is a terminal. demo_process_posix.cc and
// demo_process_win32.cc define it; the build compiles one.
#ifndef ORAVEX_TOOLS_DEMO_DEMO_PROCESS_H_
#define ORAVEX_TOOLS_DEMO_DEMO_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oravex_demo {

// The program's arguments after the program name, as UTF-8. On Windows the
// narrow argv is in the ANSI code page, so the wide command line is used.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A started copy of this program. Move-only; the destructor kills and reaps
// a child that was never waited for, so no side outlives a failing parent.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  bool running() const { return handle_ != 0; }

  // Starts this program with `args`; false when it could not be started.
  [[nodiscard]] bool Start(const std::vector<std::string>& args);
  // True once the child has ended, with its exit code (-1 when it was
  // killed or crashed). Waits at most `timeout_ms`.
  [[nodiscard]] bool Wait(std::uint32_t timeout_ms, int* exit_code);
  void Kill();

 private:
  std::intptr_t handle_ = 0;  // pid on POSIX, process handle on Windows
};

bool StdoutIsTerminal();
// The width that the terminal of standard output reports; 0 when it
// reports none.
int ReportedTerminalColumns();
std::uint32_t ProcessId();

}  // namespace oravex_demo

#endif  // ORAVEX_TOOLS_DEMO_DEMO_PROCESS_H_
