// The publisher's media: peer connection, tracks and their handler chains, the "publish" offer.
#include "janus/publisher.h"
#include "janus/publisher_impl.h"

namespace brevanta::janus {

// Media sending is not wired in yet: a publisher asked for media fails its start plainly rather than
// report a bare join as a publish.
void Publisher::startMedia(StartCompletion completion) {
  if (completion) completion("media publishing is not available");
}

}  // namespace brevanta::janus
