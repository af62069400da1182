// A platform table for the fuzz targets that keeps every file, mutex and
// shared region in this process's memory: an input runs without touching
// the disk, and a region is a heap block of exactly its size, so that
// AddressSanitizer reports any access outside it. Single-threaded: the
// mutexes are always free. Full paths and SHA-256 come from the native
// table. The objects themselves are a MemoryVolume (tests/support).
#ifndef ORAVEX_FUZZ_MEMORY_PLATFORM_H_
#define ORAVEX_FUZZ_MEMORY_PLATFORM_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace oravex_fuzz {

// The table itself, made on first use.
const oravex::PlatformOps& MemoryPlatform();
// Makes it the table of every call.
void InstallMemoryPlatform();

// Forgets every file, and starts file identities and the clock again, so
// that one input never depends on the ones before it. Regions still open
// stay.
void ResetMemoryFiles();

// Replaces the contents of `path`, creating it. `new_identity` makes it a
// different file from the one at the path before (as a replace on disk).
void PutFile(const std::u16string& path, const std::string& bytes,
             bool new_identity);
// The contents of `path`, or false when there is no such file.
bool GetFile(const std::u16string& path, std::string* bytes);
void RemoveMemoryFile(const std::u16string& path);
// Whether a file or a directory has the path.
bool MemoryPathExists(const std::u16string& path);

// Runs `hook` at the start of every open, size query, seek, read, write,
// flush, reservation and truncation of a file and of every wait for and
// release of a mutex (null: none), so that a target can write a region
// between two steps of a call, as another process could.
void SetBeforeStepHook(void (*hook)());

// The bytes of the shared region named `name`, or null while no process
// handle keeps it.
std::uint8_t* RegionBytes(const std::u16string& name);

}  // namespace oravex_fuzz

#endif  // ORAVEX_FUZZ_MEMORY_PLATFORM_H_
