/*
 * Keeps at most one entry per log path, ordered by when handles were last kept: Take empties an
 * entry where it stands, and Keep refills it or adds one.
 */
#include "reservation/account_handles.h"

#include <algorithm>
#include <new>
#include <utility>

namespace oravex {

void AccountHandleCache::Take(const std::u16string& log_path,
                              AccountHandles* handles) {
  for (Entry& entry : entries_) {
    if (entry.log_path == log_path) {
      *handles = std::move(entry.handles);
      return;
    }
  }
}

void AccountHandleCache::Keep(const std::u16string& log_path,
                              AccountHandles handles) noexcept {
  auto found = std::find_if(
      entries_.begin(), entries_.end(),
      [&](const Entry& entry) { return entry.log_path == log_path; });
  if (found == entries_.end()) {
    try {
      // Only a new path evicts: with 16 entries held, the seventeenth account closes the front
      // one's handles.
      if (entries_.size() >= kAccountsKept) entries_.erase(entries_.begin());
      entries_.push_back(Entry{log_path, std::move(handles)});
    } catch (const std::bad_alloc&) {
      // `handles` closes what it still holds.
    }
    return;
  }
  found->handles = std::move(handles);
  // Moves the refilled entry to the back, so A B C becomes A C B after keeping B.
  std::rotate(found, found + 1, entries_.end());
}

}  // namespace oravex
