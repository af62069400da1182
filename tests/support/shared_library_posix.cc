/*
 * Keeps at most one dlopen reference per object, so the one dlclose in Unload balances it.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

namespace oravex_test {

bool SharedLibrary::Load() {
  Unload();
  handle_ = ::dlopen(ORAVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return handle_ != nullptr;
}

void* SharedLibrary::Export(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void SharedLibrary::Unload() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

bool SharedLibrary::IsLoaded() {
  // RTLD_NOLOAD yields a handle only when the library is already resident, so asking never loads
  // it.
  void* found = ::dlopen(ORAVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (found == nullptr) return false;
  ::dlclose(found);  // NOLOAD still counts a reference
  return true;
}

}  // namespace oravex_test
