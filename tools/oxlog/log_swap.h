// The three directory steps by which `oxlog renew` puts a new event log in
// the place of the old one without a moment in which neither is there: a
// second name for the old file, a flush of the folder, and a rename of the
// new file over the old name. log_swap_posix.cc and log_swap_win32.cc each
// define the native steps; tests put steps of their own in their place.
#ifndef ORAVEX_TOOLS_OXLOG_LOG_SWAP_H_
#define ORAVEX_TOOLS_OXLOG_LOG_SWAP_H_

#include <string>

namespace oxlog {

struct SwapSteps {
  // Gives the file `existing` the second name `name`, which must be free;
  // the name is on stable storage once the folder is flushed.
  bool (*link_file)(const std::u16string& existing, const std::u16string& name,
                    std::string* reason);
  // Renames `from` to `to` in one step, replacing the file under `to`.
  bool (*rename_over)(const std::u16string& from, const std::u16string& to,
                      std::string* reason);
  // Puts every name made or changed in `folder` on stable storage.
  bool (*flush_folder)(const std::u16string& folder, std::string* reason);
};

const SwapSteps& NativeSwapSteps();

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_LOG_SWAP_H_
