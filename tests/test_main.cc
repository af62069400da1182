/*
 * Runs a child role if the arguments request one, before GoogleTest starts; otherwise the tests.
 */
#include <gtest/gtest.h>

#include "support/child_role.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  if (oravex_test::RunChildRoleIfRequested(argc, argv, &exit_code)) {
    return exit_code;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
