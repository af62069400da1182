// Starting another copy of the running program on Windows, as the test
// suite's child roles and the demo's two sides do.
#ifndef ORAVEX_TOOLS_START_SELF_START_SELF_WIN32_H_
#define ORAVEX_TOOLS_START_SELF_START_SELF_WIN32_H_

#include <windows.h>

#include <string>
#include <vector>

namespace oravex_start_self {

// Starts this program with `args` after its path, each of them reaching the
// child's argv unchanged, inheriting no handle: a child left running must
// not keep its parent's output pipes open. Under load Wine now and then
// fails to set up a new process, leaving none; up to `attempts` starts are
// made, 50 ms apart. Returns the process handle, or null.
HANDLE StartSelf(const std::vector<std::wstring>& args, int attempts);

}  // namespace oravex_start_self

#endif  // ORAVEX_TOOLS_START_SELF_START_SELF_WIN32_H_
