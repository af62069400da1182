// Windows: a named object goes with its last handle, so none outlives its
// users and there is nothing to list or remove.
#include "shm_objects.h"

namespace oxlog {

bool SharedObjectsOutliveTheirUsers() { return false; }

bool ListSharedObjects(std::vector<SharedObject>* objects, std::string*) {
  objects->clear();
  return true;
}

bool RegionHasUsers(const std::u16string&) { return true; }

Removal RemoveIfUnused(const std::string&, std::string*) {
  return Removal::kGone;
}

}  // namespace oxlog
