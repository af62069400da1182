// The library's shared build (liboravex.so, Oravex.dll), loaded at run time
// the way a host that loads it does, so that a test can unload it again.
// shared_library_posix.cc and shared_library_win32.cc define it.
#ifndef ORAVEX_TESTS_SUPPORT_SHARED_LIBRARY_H_
#define ORAVEX_TESTS_SUPPORT_SHARED_LIBRARY_H_

namespace oravex_test {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { Unload(); }

  bool Load();
  // An export, or nullptr; only while loaded.
  void* Export(const char* name) const;
  // Gives this load back (dlclose, FreeLibrary).
  void Unload();

  // Whether the process still has the library loaded, by this load or any
  // other (RTLD_NOLOAD, GetModuleHandle).
  static bool IsLoaded();

 private:
  void* handle_ = nullptr;
};

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_SHARED_LIBRARY_H_
