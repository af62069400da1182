// oxlog: the operator's tool for Oravex logs. It checks, shows and mends
// event logs (events.wal) and reservation logs by the library's own rules,
// and shows a live channel. It never writes to a log it reads, and it
// reads logs without a lock, so hosts keep working meanwhile.
//
// Exit codes: 0 done (a log is valid), 1 a log is invalid or nothing could
// be kept, 2 usage error, a file that cannot be read or written, or output
// that could not be delivered. `status` has its own: see its help.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "printer.h"
#include "tool_os.h"

namespace oxlog {
namespace {

struct Command {
  const char16_t* name;
  int (*run)(const Args& args);
  int failed_output_exit;
  const char* synopsis;  // for the general help
  const char* summary;   // its lines, each after a '\n'
};

const Command kCommands[] = {
    {u"verify", Verify, kExitUsage, "verify FILE",
     "check every rule of the log"},
    {u"dump", Dump, kExitUsage, "dump FILE [--from=N] [--count=K] [--json]",
     "one line per record"},
    {u"stats", Stats, kExitUsage, "stats FILE",
     "counts, sequences, identities"},
    {u"region", Region, kExitUsage, "region CHANNEL",
     "a live channel's shared state"},
    {u"status", Status, kStatusUsage,
     "status BASE CHANNEL [--json] [--follow]", "live view and health check"},
    {u"mend", Mend, kExitUsage, "mend FILE --out=NEWFILE [--reservation]",
     "a valid log from a damaged one"},
    {u"renew", Renew, kExitUsage, "renew BASE CHANNEL",
     "a new log for a nearly full one,\nkeeping the old one beside it"},
    {u"shm", Shm, kExitUsage, "shm [--remove]",
     "Linux: shared-memory objects and\ntheir users; remove unused ones"},
};

const char kHelpBeforeCommands[] =
    "usage: oxlog COMMAND [ARGS]\n"
    "       oxlog --version\n"
    "\n"
    "Checks, shows and mends Oravex logs: event logs (events.wal) and\n"
    "reservation logs (MagicReservations/<account>.wal). The kind of a log\n"
    "is told by its signature. Logs are read without a lock, so hosts may\n"
    "keep using them.\n"
    "\n"
    "commands:\n";

const char kHelpAfterCommands[] =
    "\n"
    "Options take their value as '--name value' or '--name=value'; '--'\n"
    "ends the options. 'oxlog COMMAND --help' describes a command. Exit\n"
    "codes: 0 done or valid, 1 invalid, 2 usage error, unreadable file or\n"
    "failed output; 'status' exits 0 healthy, 1 stopped, 2 warning, 3\n"
    "usage, 4 no such channel or unreadable, 5 idle (no host running).\n";

// A summary starts in this column, on its synopsis's line when that
// leaves room.
constexpr std::size_t kSummaryColumn = 38;

std::string GeneralHelp() {
  std::string help = kHelpBeforeCommands;
  for (const Command& command : kCommands) {
    std::string line = std::string("  ") + command.synopsis;
    if (line.size() >= kSummaryColumn) {
      help += line + "\n";
      line.clear();
    }
    std::string_view summary = command.summary;
    while (!summary.empty()) {
      const std::size_t end = std::min(summary.find('\n'), summary.size());
      line.resize(kSummaryColumn, ' ');
      help += line.append(summary.substr(0, end)) + "\n";
      line.clear();
      summary.remove_prefix(std::min(end + 1, summary.size()));
    }
  }
  return help + kHelpAfterCommands;
}

int Run(const Args& args, int* failed_output_exit) {
  *failed_output_exit = kExitUsage;
  if (args.empty()) return UsageError("", "expects a command");
  const std::u16string& command = args[0];
  if (command == u"--help" || command == u"-h" || command == u"help") {
    return PrintHelp(GeneralHelp().c_str());
  }
  if (command == u"--version") {
    PrintLine("oxlog " OXLOG_VERSION);
    return kExitOk;
  }
  for (const Command& candidate : kCommands) {
    if (command == candidate.name) {
      *failed_output_exit = candidate.failed_output_exit;
      return candidate.run(Args(args.begin() + 1, args.end()));
    }
  }
  return UsageError("", "unknown command " + Show(command));
}

}  // namespace
}  // namespace oxlog

int main(int argc, char** argv) {
  oxlog::PrepareConsole();
  std::vector<std::u16string> args;
  if (!oxlog::CommandLine(argc, argv, &args)) {
    std::fputs("oxlog: an argument is not valid text\n", stderr);
    return oxlog::kExitUsage;
  }
  int failed_output_exit = oxlog::kExitUsage;
  const int exit_code = oxlog::Run(args, &failed_output_exit);
  std::string reason;
  if (!oxlog::FinishOutput(&reason)) {
    std::fprintf(stderr, "oxlog: cannot write the output: %s\n",
                 reason.c_str());
    return failed_output_exit;
  }
  return exit_code;
}
