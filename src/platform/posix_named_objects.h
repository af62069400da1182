// The named objects behind the mutex and the region: shared-memory objects
// whose users count themselves with flock, and the one path by which an
// opener joins them, or makes the object afresh when it is alone.
#ifndef ORAVEX_PLATFORM_POSIX_NAMED_OBJECTS_H_
#define ORAVEX_PLATFORM_POSIX_NAMED_OBJECTS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace oravex {
namespace posix {

// "Global\NAME" and "Local\NAME" become the shared-memory name "/NAME".
bool ObjectName(const char16_t* name, std::string* out);

// Whether the object still holds `size` bytes. Another program can shorten
// it under its users, whose next touch of a page past the new end would
// raise SIGBUS; one fstat before each use turns that into a failure.
bool ObjectHolds(int fd, off_t size);

// What an opener that is alone writes into a new object, holding LOCK_EX:
// every byte of it; false with errno set.
using MakeContents = bool (*)(const std::string& name, int fd,
                              const struct stat& info);

// Joins the users of the object under `name`; the descriptor, holding
// LOCK_SH, or -1 with errno set. Retries follow only a user that left or an
// opener that died in between; a name in use with another size never
// settles.
int JoinObjectUsers(const std::string& name, off_t size, MakeContents make,
                    struct stat* info);

// Joins the users again through `fd`, an open of the object that holds no
// lock (a kept handle's), as JoinObjectUsers does through a new open: alone,
// it makes the object afresh. False when the object lost its name, is no
// longer this process's own kind or cannot be joined; the caller then
// closes `fd` without leaving, and a new open decides, with all its checks.
bool RejoinObjectUsers(const std::string& name, int fd, off_t size,
                       MakeContents make);

// Ends this process's use of the object; true when it was the last user and
// removed the name, so that the next opener makes the object afresh. Only
// the process that opened the descriptor does so: a forked child's copy
// shares the opener's lock, and a flock through it would convert that lock.
// *info is the object's stat when it returns true.
bool LeaveObject(const std::string& name, int fd, pid_t opener,
                 struct stat* info);

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_NAMED_OBJECTS_H_
