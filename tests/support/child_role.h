// Child roles: a test that needs a second process registers a named role and
// starts the test program in it with SpawnChild. The role function receives
// the arguments given to SpawnChild and its result is the exit code.
#ifndef ORAVEX_TESTS_SUPPORT_CHILD_ROLE_H_
#define ORAVEX_TESTS_SUPPORT_CHILD_ROLE_H_

#include <string>
#include <vector>

namespace oravex_test {

using ChildRoleFunction = int (*)(const std::vector<std::string>& args);

// Registers at static-initialisation time; returns true.
bool RegisterChildRole(const char* name, ChildRoleFunction function);

#define OX_CHILD_ROLE(name)                                               \
  static int ChildRole_##name(const std::vector<std::string>& args);      \
  static const bool kChildRoleRegistered_##name =                         \
      ::oravex_test::RegisterChildRole(#name, &ChildRole_##name);         \
  static int ChildRole_##name(const std::vector<std::string>& args)

// Used by main: runs the role named on the command line, if any.
bool RunChildRoleIfRequested(int argc, char** argv, int* exit_code);

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_CHILD_ROLE_H_
