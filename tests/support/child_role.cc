/*
 * Dispatches a child process to a function found by name in a process-wide map, which
 * registrations fill before main consults it.
 */
#include "support/child_role.h"

#include <cstring>
#include <map>

namespace oravex_test {
namespace {

// A function-local static is built on first use, so registrations from other files' static
// initialisers work in any order.
std::map<std::string, ChildRoleFunction>& Roles() {
  static std::map<std::string, ChildRoleFunction> roles;
  return roles;
}

}  // namespace

bool RegisterChildRole(const char* name, ChildRoleFunction function) {
  Roles()[name] = function;
  return true;
}

// The command line of a child is: <program> --oravex-child <role> <args...>
bool RunChildRoleIfRequested(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::strcmp(argv[1], "--oravex-child") != 0) return false;
  auto it = Roles().find(argv[2]);
  if (it == Roles().end()) {
    *exit_code = 127;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  return true;
}

}  // namespace oravex_test
