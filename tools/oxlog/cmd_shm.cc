// shm: the library's shared-memory objects, their users, and the removal
// of those that no process uses.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "printer.h"
#include "shm_objects.h"

namespace oxlog {
namespace {

// The options and exit codes named here are those that Shm parses and returns (kExitOk,
// kExitInvalid, kExitUsage), so a change to one side needs the other changed too.
const char kShmHelp[] =
    "usage: oxlog shm [--remove] [--json] [NAME...]\n"
    "\n"
    "Linux only. Lists the library's shared-memory objects in /dev/shm\n"
    "(VYN703_LOCK_<channel> and VYN703_MAGIC_<account> mutexes,\n"
    "VYN10_MAP_<channel> regions) with their size, owner and users: the\n"
    "processes that hold a lock on them. Objects that killed processes left\n"
    "behind have no users. With --remove, each object without users is\n"
    "removed, and only while none uses it: the tool takes the object's lock\n"
    "exclusively without waiting, checks that the name still refers to that\n"
    "object, and only then removes it, so an object in use, or one being\n"
    "made, is never removed. NAMEs (as listed) restrict the command to\n"
    "those objects. On Windows every object goes with its last handle, so\n"
    "there is nothing to list. Exit 0 done, 1 a NAME was not found or an\n"
    "unused object could not be removed, 2 usage or failure.\n";

std::string UsersText(const std::vector<std::int64_t>& users) {
  if (users.empty()) return "none";
  std::string text;
  for (std::size_t i = 0; i < users.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(users[i]);
  }
  return text;
}

std::string UsersJson(const std::vector<std::int64_t>& users) {
  std::string json = "[";
  for (std::size_t i = 0; i < users.size(); ++i) {
    json += (i ? "," : "") + std::to_string(users[i]);
  }
  return json + "]";
}

// kFailed gives only "kept", because RemoveUnused adds the reason. The last return serves a value
// outside the enumerators.
const char* RemovalText(Removal removal) {
  switch (removal) {
    case Removal::kRemoved: return "removed";
    case Removal::kInUse: return "kept: in use";
    case Removal::kGone: return "gone: its last user removed it";
    case Removal::kFailed: return "kept";
  }
  return "";
}

// The objects that the operands name; a name not found is complained of
// and fails the command.
std::vector<SharedObject> NamedObjects(
    const std::vector<SharedObject>& objects,
    const std::vector<std::u16string>& operands, int* exit_code) {
  // The result follows the order of the operands, not of the listing, and a name given twice
  // appears twice.
  std::vector<SharedObject> named;
  for (const std::u16string& operand : operands) {
    const std::string name = Show(operand);
    const auto found = std::find_if(
        objects.begin(), objects.end(),
        [&](const SharedObject& object) { return object.name == name; });
    // The search goes on after a missing name, so each one is complained of and the objects that
    // were found are still handled.
    if (found == objects.end()) {
      Complain("shm", "no object " + name, kExitInvalid);
      *exit_code = kExitInvalid;
    } else {
      named.push_back(*found);
    }
  }
  return named;
}

// Removes an object without users, unless one came meanwhile; what became
// of it. A removal that fails fails the command.
std::string RemoveUnused(const SharedObject& object, std::int64_t* removed,
                         int* exit_code) {
  // object.users is as old as the listing, so RemoveIfUnused decides anew by name. Only kFailed
  // touches *exit_code: an object that came into use or went away meanwhile is no failure.
  // *removed is a total that runs on from call to call.
  std::string reason;
  const Removal removal = RemoveIfUnused(object.name, &reason);
  std::string outcome = RemovalText(removal);
  if (removal == Removal::kRemoved) ++*removed;
  if (removal == Removal::kFailed) {
    outcome += ": " + reason;
    *exit_code = kExitInvalid;
  }
  return outcome;
}

// The outcome member is left out when no removal was tried, so its presence tells a reader of the
// JSON that one was.
std::string ObjectJson(const SharedObject& object,
                       const std::string& outcome) {
  return "{\"name\":" + JsonString(object.name) +
         ",\"kind\":" + JsonString(object.kind) +
         ",\"size\":" + std::to_string(object.size) +
         ",\"owner\":" + std::to_string(object.owner) +
         ",\"users\":" + UsersJson(object.users) +
         (outcome.empty() ? "" : ",\"outcome\":" + JsonString(outcome)) + "}";
}

std::string ObjectLine(const SharedObject& object,
                       const std::string& outcome) {
  // The joined "; " text is a temporary that lives until Format has returned, which is long enough
  // for its c_str().
  return Format("%s  %s, %" PRId64 " bytes, owner %u, users: %s%s",
                object.name.c_str(), object.kind, object.size, object.owner,
                UsersText(object.users).c_str(),
                outcome.empty() ? "" : ("; " + outcome).c_str());
}

}  // namespace

// A usage error or a failed listing ends the command before anything is removed. A NAME that is
// not found only sets the exit code, and the work goes on.
int Shm(const Args& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {{u"--remove", false}, {u"--json", false}}, &parsed,
                 &error)) {
    return UsageError("shm", error);
  }
  if (parsed.help) return PrintHelp(kShmHelp);
  const bool json = parsed.Has(u"--json");
  // Nothing is looked up on this path, so NAMEs go unchecked and the exit code is 0. JSON readers
  // still get an array.
  if (!SharedObjectsOutliveTheirUsers()) {
    PrintLine(json ? "[]"
                   : "no objects to list: on Windows each object goes with "
                     "its last handle");
    return kExitOk;
  }
  std::vector<SharedObject> objects;
  if (!ListSharedObjects(&objects, &error)) {
    return Complain("shm", "cannot list the objects: " + error, kExitUsage);
  }
  int exit_code = kExitOk;
  if (!parsed.operands.empty()) {
    objects = NamedObjects(objects, parsed.operands, &exit_code);
  }
  const bool remove = parsed.Has(u"--remove");
  std::int64_t in_use = 0;
  std::int64_t removed = 0;
  std::string json_objects;
  for (const SharedObject& object : objects) {
    // Counted from the listing: an object that gains its first user between listing and removal is
    // kept but not counted here.
    if (!object.users.empty()) ++in_use;
    const std::string outcome = remove && object.users.empty()
                                    ? RemoveUnused(object, &removed, &exit_code)
                                    : std::string();
    // Text goes out object by object, JSON only once it is complete. When a text line cannot be
    // written the loop ends there, and later objects are not removed.
    if (json) {
      json_objects += (json_objects.empty() ? "" : ",") +
                      ObjectJson(object, outcome);
    } else if (!PrintLine(ObjectLine(object, outcome))) {
      return kExitUsage;
    }
  }
  if (json) {
    PrintLine("[" + json_objects + "]");
    return exit_code;
  }
  // The counts need not add up to the number of objects: one without users that was kept, or was
  // already gone, is in neither of them.
  std::string summary =
      Counted(static_cast<std::int64_t>(objects.size()), "object") + ", " +
      std::to_string(in_use) + " in use";
  if (remove) summary += ", " + std::to_string(removed) + " removed";
  PrintLine(summary);
  return exit_code;
}

}  // namespace oxlog
