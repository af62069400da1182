// The POSIX table of the platform layer (Linux, glibc), built here from the
// operations of platform_operations.inc, each defined in the file of its
// job: paths, files, named objects (mutex and region),
// SHA-256, time and errors.
//
// Semantics map: how each Windows behaviour the library relies on is matched.
//
// Texts. Paths and names arrive as UTF-16 and are converted strictly to
//   UTF-8; a text that does not convert fails the call with kFailed.
//
// Files.
//   CreateFileW share modes are emulated with flock() on the open file
//   description. flock, unlike classic fcntl locks, belongs to the one open
//   and is not lost when another descriptor of the same file closes in this
//   process, so a probe never releases a marker held by its own process, and
//   two opens in one process exclude each other just as two processes do.
//     share kNone, kRead    -> LOCK_EX|LOCK_NB (kLease, kLog, kRead)
//     share kReadWrite      -> LOCK_SH|LOCK_NB (kProbe)
//   A conflict is ERROR_SHARING_VIOLATION (kSharingViolation). Stricter than
//   Windows in one respect: a log held with "readers only" also refuses a
//   probe-style reader, which the library never makes.
//   OPEN_ALWAYS is a plain open first, then O_CREAT|O_EXCL if the file is
//   missing, starting again (a bounded number of times) if another opener
//   creates it in between, so that `created` tells exactly this open's
//   outcome (ERROR_ALREADY_EXISTS after a successful OPEN_ALWAYS).
//   Only a regular file opens: a directory cannot be opened as a file, as
//   without FILE_FLAG_BACKUP_SEMANTICS, and a FIFO, socket or device fails
//   too. Every file the library opens is one it names in its own
//   directories, so a symbolic link in its place is refused (O_NOFOLLOW),
//   and a FIFO cannot hold up the open (O_NONBLOCK until it is known to be
//   a regular file).
//   A directory of the library's (DirectoryOwner::kLibrary) that is there
//   already is refused when another user could change it (a link, another
//   owner, write for group or others; OthersCanChange). Windows needs no such
//   check: a directory made with default security is not open to other users.
//   FlushFileBuffers is fdatasync(). A file's directory entry is only durable
//   once its parent directory is synced, so the first successful flush of a
//   handle that created its file also fsyncs the parent, and
//   CreateDirectoryW fsyncs the parent of the new directory.
//   suspend_file drops a kLog descriptor's flock and leaves it with its
//   owner; resume_file takes the flock again without waiting and uses the
//   descriptor only while the path still names that file (one lstat, which
//   also shows that the directory is there), so every outcome stays a fresh
//   open's.
//   The file position lives in the handle, and reads and writes are
//   pread and pwrite at it.
//   Files are opened O_NOATIME where this process owns them (Windows keeps
//   no last-access time by default either). Every descriptor is O_CLOEXEC,
//   and a child forked without exec keeps none that holds a lock (Windows
//   handles are not inherited unless asked for): the files' descriptors,
//   the named objects' and the region's mapping are dropped in the child
//   (posix_fork.h), where the handles made before the fork then fail.
//   open, read, write and ftruncate are retried on EINTR; close never is,
//   since Linux frees the descriptor even when close reports EINTR and a
//   retry could close another thread's file.
//   reserve_file_space is fallocate(FALLOC_FL_KEEP_SIZE); a file system
//   without it reserves nothing. truncate_file is ftruncate.
//   A temporary file is a mkostemp name beside its log ("<path>.new.XXXXXX"),
//   removed when closed unplaced; place_file is link(), which never
//   replaces, then unlink of the temporary name, and an fsync of the
//   directory. A file system without hard links (vfat) places by
//   renameat2(RENAME_NOREPLACE) instead.
//
// Named objects (CreateMutexW, CreateFileMappingW). Each is a POSIX
//   shared-memory object named by the kernel-object name without "Global\"
//   or "Local\": "Global\VYN703_LOCK_alpha" is "/VYN703_LOCK_alpha". A
//   Windows object lives while some process has a handle on it, so users
//   count themselves with flock on the object. Another program (a tool that
//   lists or removes leftover objects) tells the same way whether an object
//   is in use:
//   - every user holds LOCK_SH on its own open of the object for as long as
//     it has a handle open;
//   - an opener that gets LOCK_EX|LOCK_NB is alone: whatever the object holds
//     is left over from users that are gone (also killed ones), so it makes
//     the object afresh, as Windows would make a new one, before it takes
//     LOCK_SH; so a tool that gets LOCK_EX|LOCK_NB on its own open of the
//     name, and finds that open's object still under the name (link count
//     1), may shm_unlink it while it holds that lock, and one that does not
//     get the lock must leave the object alone;
//   - the last user to let go takes LOCK_EX|LOCK_NB and, if it gets it,
//     shm_unlinks the name, so nothing outlives its users but what killed
//     processes leave; an opener therefore checks, holding LOCK_SH, that its
//     object still has the name (link count 1), and opens it again
//     otherwise;
//   - a size other than the object's after taking LOCK_SH means an opener
//     died mid-way.
//   Only the process that opened a handle takes part: a forked child's copy
//   of the descriptor shares the opener's lock and is only closed.
//   A failed flock conversion drops the lock held before (Linux removes the
//   old lock first); every place that converts is fine with that.
//   Default security admits only the creator, so an object is refused unless
//   it is a plain object of this effective user with no group or other
//   access bits and one name, and a link in its place is not followed
//   (O_NOFOLLOW); root refuses other users' objects too.
//   A new object's storage is reserved with posix_fallocate, as a paging-file
//   section commits its pages when it is made: on a full /dev/shm the make
//   fails (and removes the name again) instead of the first write to a page
//   raising SIGBUS. Every use of an object (each wait on a mutex, each check
//   of a region) first checks with fstat that it still holds its bytes,
//   since another program may truncate it under its users.
//
// Named mutex (WaitForSingleObject, ReleaseMutex). A robust, process-shared,
//   recursive pthread mutex in its object. Recursive because a Windows mutex
//   belongs to its owning thread, which may wait on it again. WAIT_ABANDONED
//   is EOWNERDEAD, made consistent at once so the new owner can release it
//   normally. As on Windows, a holder that dies while another process has the
//   mutex open leaves it abandoned; one that dies while nobody else has it
//   open leaves nothing behind, since the next opener is alone and makes the
//   mutex afresh. Mappings of mutex objects are kept between handles
//   (posix_mutex_views.h); the last user forgets its object's mapping.
//   suspend_mutex is CloseHandle for everything but the object's name: the
//   handle drops its flock, so the process is no user any more and nobody
//   removes the name; resume_mutex joins the users again as an opener does,
//   making the mutex afresh when alone, so that an abandonment is seen
//   exactly where it is after a close. That costs three flocks and two
//   fstats instead of a shm_open, a posix_fallocate, an mmap and a
//   shm_unlink with their tmpfs inode. The owner closes what it suspended,
//   at normal exit or unload too, so an idle name outlives the process only
//   when it is killed, like a holder's.
//
// Shared region (paging-file mapping, MapViewOfFile). Its object holds
//   exactly the region's bytes from offset 0; making it afresh truncates it
//   to 0 and reserves its size again, which reads zero.
//
// GetFullPathNameW. Lexical, as on Windows: a relative path is joined to the
//   current directory, "." and ".." and repeated separators are resolved,
//   ".." at the root stays there, and nothing on disk is consulted (no
//   symbolic links followed, no existence check).
//
// GetSystemTimeAsFileTime. CLOCK_REALTIME in 100-ns units, moved from the
//   1970 epoch to the 1601 epoch of FILETIME.
//
// BCryptHash SHA-256. OpenSSL libcrypto EVP.
//
// GetLastError. errno, saved per thread right after the failing call.

#include "platform/platform.h"
#include "platform/posix_ops.h"

namespace oravex {
namespace posix {
namespace {

// Every slot takes the function named after it, so that an operation
// without its function here fails to compile.
PlatformOps MakePosixOps() {
  PlatformOps ops;
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  ops.slot = Name;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  return ops;
}

}  // namespace
}  // namespace posix

const PlatformOps& NativePlatform() {
  // Built on first use, so that it is ready even during static initialisation.
  static const PlatformOps ops = posix::MakePosixOps();
  return ops;
}

}  // namespace oravex
