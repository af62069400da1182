// Builds without SQLite (the Windows cross build) report no peer figures.
#include "bench.h"

namespace oravex_bench {

bool HavePeer() { return false; }
bool OpenPeer(const std::string&, PeerVariants*) { return false; }
bool OpenReservationPeer(const std::string&, std::int64_t, Variant*) {
  return false;
}
void ClosePeer() {}

}  // namespace oravex_bench
