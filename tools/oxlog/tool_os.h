// What oxlog needs from the operating system beyond the library's platform
// layer: its arguments as UTF-16 and whether a stream is a terminal.
// tool_os_posix.cc and tool_os_win32.cc each define it; the build compiles
// one.
#ifndef ORAVEX_TOOLS_OXLOG_TOOL_OS_H_
#define ORAVEX_TOOLS_OXLOG_TOOL_OS_H_

#include <cstdio>
#include <string>
#include <vector>

namespace oxlog {

// The program's arguments after its name, as UTF-16. False when one of
// them cannot be converted.
bool CommandLine(int argc, char** argv, std::vector<std::u16string>* args);

// Readies the console for UTF-8 output.
void PrepareConsole();

bool IsTerminal(std::FILE* stream);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_TOOL_OS_H_
