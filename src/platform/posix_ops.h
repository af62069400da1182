// The operations of the POSIX table, declared from platform_operations.inc
// and each defined in the file of its job; platform_posix.cc puts them in
// the table.
#ifndef ORAVEX_PLATFORM_POSIX_OPS_H_
#define ORAVEX_PLATFORM_POSIX_OPS_H_

#include "platform/platform.h"

namespace oravex {
namespace posix {

#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  Result Name Parameters;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_OPS_H_
