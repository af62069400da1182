/*
 * Keeps at most one LoadLibraryW reference per object: Load gives back the earlier one first, and
 * Unload clears the handle so that a second call does nothing.
 */
#include "support/shared_library.h"

#include <windows.h>

namespace oravex_test {

// Beside the test program, where LoadLibraryW looks first.
constexpr wchar_t kLibraryName[] = L"" ORAVEX_SHARED_LIBRARY;

bool SharedLibrary::Load() {
  Unload();
  handle_ = ::LoadLibraryW(kLibraryName);
  return handle_ != nullptr;
}

void* SharedLibrary::Export(const char* name) const {
  return handle_ != nullptr
             ? reinterpret_cast<void*>(
                   ::GetProcAddress(static_cast<HMODULE>(handle_), name))
             : nullptr;
}

void SharedLibrary::Unload() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

bool SharedLibrary::IsLoaded() {
  // GetModuleHandleW adds no reference, so there is none to release.
  return ::GetModuleHandleW(kLibraryName) != nullptr;
}

}  // namespace oravex_test
