// Move-only owners of what the platform table hands out: open files, mutex
// handles, the ownership of a mutex, region mappings and their views. Each
// gives its handle back through the current table when it is destroyed or
// reset, so that no exit of a call, an exception's included, leaves one
// behind.
#ifndef ORAVEX_PLATFORM_HANDLE_OWNERS_H_
#define ORAVEX_PLATFORM_HANDLE_OWNERS_H_

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace oravex {

// Owner of a handle that `kGiveBack` ends.
template <void (*kGiveBack)(NativeHandle)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  ~UniqueHandle() { Close(); }

  NativeHandle get() const { return handle_; }
  bool is_open() const { return handle_ != kNoHandle; }
  // For a call that hands out a handle; the one held before is ended first.
  NativeHandle* out() {
    Close();
    return &handle_;
  }
  // For a call that may end the handle or hand it back changed: the
  // suspend and resume operations.
  NativeHandle* in_out() { return &handle_; }
  NativeHandle Release() { return std::exchange(handle_, kNoHandle); }
  void Close() {
    if (handle_ != kNoHandle) kGiveBack(Release());
  }

 private:
  NativeHandle handle_ = kNoHandle;
};

using UniqueFile = UniqueHandle<platform::CloseFile>;
// Closing a mutex handle does not give up an ownership: MutexOwnership does.
using UniqueMutex = UniqueHandle<platform::CloseMutex>;
using UniqueRegion = UniqueHandle<platform::CloseSharedRegion>;

// The ownership of a named mutex, released when the owner ends. It does not
// own the mutex handle, which must outlive it.
class MutexOwnership {
 public:
  MutexOwnership() = default;
  MutexOwnership(const MutexOwnership&) = delete;
  MutexOwnership& operator=(const MutexOwnership&) = delete;
  MutexOwnership(MutexOwnership&& other) noexcept
      : mutex_(std::exchange(other.mutex_, kNoHandle)) {}
  MutexOwnership& operator=(MutexOwnership&& other) noexcept {
    if (this != &other) {
      Release();
      mutex_ = std::exchange(other.mutex_, kNoHandle);
    }
    return *this;
  }
  ~MutexOwnership() { Release(); }

  // Waits for `mutex`; owns it on kOk and on kAbandoned, as the wait does.
  PlatformStatus Wait(NativeHandle mutex, std::uint32_t timeout_ms) {
    Release();
    const PlatformStatus status = platform::WaitMutex(mutex, timeout_ms);
    if (status == PlatformStatus::kOk || status == PlatformStatus::kAbandoned) {
      mutex_ = mutex;
    }
    return status;
  }
  bool owns() const { return mutex_ != kNoHandle; }
  void Release() {
    if (mutex_ != kNoHandle) {
      platform::ReleaseMutex(std::exchange(mutex_, kNoHandle));
    }
  }

 private:
  NativeHandle mutex_ = kNoHandle;
};

// A view of a shared region, seen as a T, unmapped when the owner ends. It
// does not own the mapping, which must outlive it.
template <typename T>
class UniqueView {
 public:
  UniqueView() = default;
  UniqueView(const UniqueView&) = delete;
  UniqueView& operator=(const UniqueView&) = delete;
  UniqueView(UniqueView&& other) noexcept
      : view_(std::exchange(other.view_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  UniqueView& operator=(UniqueView&& other) noexcept {
    if (this != &other) {
      Unmap();
      view_ = std::exchange(other.view_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~UniqueView() { Unmap(); }

  // Maps `size` bytes of `mapping`; a view held before is unmapped first.
  PlatformStatus Map(NativeHandle mapping, std::uint32_t size) {
    Unmap();
    void* view = nullptr;
    const PlatformStatus status =
        platform::MapSharedRegion(mapping, size, &view);
    if (status == PlatformStatus::kOk) {
      view_ = static_cast<T*>(view);
      size_ = size;
    }
    return status;
  }
  T* get() const { return view_; }
  T* operator->() const { return view_; }
  bool is_mapped() const { return view_ != nullptr; }
  void Unmap() {
    if (view_ != nullptr) {
      platform::UnmapSharedRegion(std::exchange(view_, nullptr),
                                  std::exchange(size_, 0));
    }
  }

 private:
  T* view_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_HANDLE_OWNERS_H_
