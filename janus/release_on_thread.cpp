/*
 * Moves the three references into a new thread, which joinWhenDone then looks after.
 */
#include "janus/release_on_thread.h"

#include <thread>
#include <utility>

#include "platform/thread_reaper.h"

namespace brevanta::janus {

void releaseOnThread(std::shared_ptr<rtc::PeerConnection> peerConnection, std::shared_ptr<rtc::Track> videoTrack,
                     std::shared_ptr<rtc::Track> audioTrack) {
  joinWhenDone(std::thread([peerConnection = std::move(peerConnection), videoTrack = std::move(videoTrack),
                            audioTrack = std::move(audioTrack)]() mutable {
    // The order in which a lambda's captures are destroyed is unspecified, so the resets spell it
    // out.
    audioTrack.reset();
    videoTrack.reset();
    peerConnection.reset();
  }));
}

}  // namespace brevanta::janus
