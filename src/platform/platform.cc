/*
 * Holds the table pointer behind the platform wrappers; while it is null, calls use the native
 * table.
 */
#include "platform/platform.h"

namespace oravex {
namespace {
const PlatformOps* g_platform = nullptr;
}  // namespace

void SetPlatform(const PlatformOps* ops) { g_platform = ops; }

namespace platform {
const PlatformOps& Current() {
  return g_platform != nullptr ? *g_platform : NativePlatform();
}
}  // namespace platform

}  // namespace oravex
