// The account mutex and log that a registry call leaves suspended for the
// next call of the same account, kept for the accounts used last. Taking
// them back costs less than a fresh open and gives every outcome of one
// (platform::ResumeMutex, platform::ResumeFile); on Windows suspending
// closes, and nothing is kept but empty places.
#ifndef ORAVEX_RESERVATION_ACCOUNT_HANDLES_H_
#define ORAVEX_RESERVATION_ACCOUNT_HANDLES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/handle_owners.h"

namespace oravex {

struct AccountHandles {
  UniqueMutex mutex;
  UniqueFile log;
};

// Guarded by the registry's process-wide lock.
class AccountHandleCache {
 public:
  static constexpr std::size_t kAccountsKept = 16;

  AccountHandleCache() = default;
  AccountHandleCache(const AccountHandleCache&) = delete;
  AccountHandleCache& operator=(const AccountHandleCache&) = delete;

  // Moves what is kept for the account whose log is `log_path` into
  // *handles; nothing when the account has nothing kept.
  void Take(const std::u16string& log_path, AccountHandles* handles);

  // Keeps `handles`, suspended, for the next Take of `log_path`. Beyond
  // kAccountsKept the handles kept longest are closed; so are these when
  // memory runs out.
  void Keep(const std::u16string& log_path, AccountHandles handles) noexcept;

  // Closes everything kept.
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::u16string log_path;
    AccountHandles handles;
  };
  // The most recently kept last. A Take leaves its entry in place, emptied,
  // so that keeping the handles again allocates nothing.
  std::vector<Entry> entries_;
};

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_ACCOUNT_HANDLES_H_
