// The state behind a PeerConnection. Signalling runs on the caller's thread under `mutex`; the
// transport (DTLS, demultiplexing, the state machine) runs on the ICE agent's thread, received media
// (SRTP and the tracks' chains) on a media thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/thread_reaper.h"
#include "rtc/demux.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_agent.h"
#include "rtc/peer_connection.h"
#include "rtc/srtp.h"

namespace brevanta::rtc {

struct PeerConnection::Impl : TrackTransport, std::enable_shared_from_this<Impl> {
  // Which tracks take which packets; copied to the transport thread when the sections change.
  struct Routes {
    std::vector<std::shared_ptr<Track>> tracks;
    PacketRouter router;
  };

  explicit Impl(Configuration configuration);
  ~Impl() override;
  void init();

  // Signalling helpers; called with `mutex` held.
  Description makeOffer();
  Description makeAnswer(const Description& offer);
  void fillTransport(Description& description) const;
  void rebuildRoutes();
  std::shared_ptr<Track> findTrack(std::string_view mid) const;

  // Transport thread.
  void setState(State state);
  void onIceState(IceAgent::State state);
  void onLocalCandidate(const std::string& text);
  void onGatheringDone();
  void onReceived(const std::byte* data, size_t size);
  void startDtls(DtlsTransport::Role role, std::string remoteFingerprint);
  void onDtlsState(DtlsTransport::State state, const std::string& reason);
  void scheduleDtlsTimer();
  void watchTraffic();
  void watchConnecting();
  // Hands a datagram to the media thread; `receiveMedia` runs there.
  void queueMedia(const std::byte* data, size_t size, bool rtcp);
  void receiveMedia(message_ptr message, bool rtcp);
  void closeTransport();
  void clearCallbacks();
  void post(std::function<void(Impl&)> task);
  // Copies one of the callbacks under the lock and calls it outside.
  template <typename Signature, typename... Args>
  void notify(std::function<Signature> Impl::*callback, Args&&... args) {
    std::function<Signature> fn;
    {
      std::lock_guard lock(mutex);
      fn = this->*callback;
    }
    if (fn) fn(std::forward<Args>(args)...);
  }

  bool sendMedia(const message_ptr& message) override;

  // Set when the owner lets go: the state may live on for a while on the connection's own threads (a
  // batch of media, a posted task), and the exit must not tear down the libraries under it. Declared
  // first so that it goes last, once those threads are handed over and the DTLS and SRTP state is gone.
  std::optional<ExitHold> exitHold;

  const Configuration configuration;

  mutable std::mutex mutex;
  // mutex: signalling
  std::optional<Description> local;
  std::optional<Description> remote;
  bool localOfferPending = false;
  bool remoteOfferPending = false;
  bool roleChosen = false;
  bool gatheringStarted = false;
  bool dtlsStarted = false;
  bool closed = false;
  std::vector<std::shared_ptr<Track>> tracks;
  std::shared_ptr<const Routes> routes;
  bool routesChanged = false;
  std::shared_ptr<SrtpSession> srtp;
  // mutex: callbacks
  std::function<void(State)> stateCallback;
  std::function<void(GatheringState)> gatheringCallback;
  std::function<void(Description)> localDescriptionCallback;
  std::function<void(Candidate)> candidateCallback;
  std::function<void(std::shared_ptr<Track>)> trackCallback;

  std::atomic<State> state{State::New};
  std::atomic<GatheringState> gathering{GatheringState::New};

  // Transport thread only.
  std::unique_ptr<DtlsTransport> dtls;
  std::deque<std::vector<std::byte>> earlyDtls;  // arrived before the DTLS role was known
  bool iceConnected = false;
  unsigned dtlsTimerGeneration = 0;
  int64_t lastReceivedNanos = 0;
  bool watching = false;

  // SRTP, the tracks' chains and their frame callbacks run on a media thread of the connection's own,
  // so that the ICE thread goes straight back to its socket: a callback that takes a while (a decoder
  // with a picture waiting) must not leave a key frame's datagrams to overflow the kernel's buffer.
  struct MediaQueue;
  std::shared_ptr<MediaQueue> mediaQueue;  // made on the transport thread with the first datagram
  // Ends the media thread: joined, or handed over when this is that thread.
  static void stopMediaQueue(const std::shared_ptr<MediaQueue>& queue);
  // Media thread only.
  std::shared_ptr<Routes> threadRoutes;

  // Declared last so that it is destroyed first: its thread is gone before the state above.
  std::unique_ptr<IceAgent> ice;
};

}  // namespace brevanta::rtc
