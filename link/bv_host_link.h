// The studio end of a room: one object per room that a studio runs. Publishes the program picture (H.265,
// no audio) with the camera request common to all guests in its display, finds every guest's publisher,
// subscribes to each guest's camera and microphone, and publishes for each guest a return feed with that
// guest's return mix and, in its display, the host's personal wishes. Reports its state, the roster, each
// guest's pictures, sound, liveness and network figures, and its own network figures.
//
// Threads: the owner's threads (construction, setters, start, stop, program pictures, return mixes, wishes),
// the gateway connection's thread (connect, join, room events, attaching guests), the peer-connection
// threads (guest frames and sound, REMB, key-frame requests), the codec threads, and "brevanta.hostlink"
// (the network meter and the camera quality governor).
//
// Locks: `_m` guards the state, the guests and the meter; the encoder lock guards the program encoder, its
// scaler and the program budget; the two are never held together. Each guest's return mix is encoded and
// sent under that guest's own send lock, never under `_m`. No callback is called while any lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "janus/feed.h"
#include "janus/publisher.h"
#include "janus/session.h"
#include "janus/subscriber.h"
#include "janus/transport.h"
#include "link/bv_guest_link.h"
#include "link/bv_link_room.h"
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/callback_slot.h"
#include "link/camera_quality_governor.h"
#include "link/feed_display.h"
#include "link/host_program_budget.h"
#include "link/latest_delivery.h"
#include "link/opus_receiver.h"
#include "link/opus_sender.h"
#include "platform/clock.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/pixel_transfer.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace brevanta {

// One roster entry. Monitor values: -1 not reported, 0 off, 1 on.
struct BVLinkGuest {
  std::string identifier;  // the guest's feed id
  std::string name;
  std::string tag;
  std::string cameraFormats;
  int32_t monitorMicrophone = -1;
  int32_t monitorSpeakers = -1;
  // Empty while the guest's media work; otherwise what failed and that it is being made again, e.g.
  // "camera subscription renewed (attempt 2): connection ended".
  std::string media;
  bool operator==(const BVLinkGuest&) const = default;
};

// One network report, always seen from the guest: its upload reaches the host, its download comes from it.
struct BVLinkNetwork {
  double uploadBps = 0;
  double downloadBps = 0;
  uint64_t uploadBytes = 0;
  uint64_t downloadBytes = 0;
};

struct BVHostLinkEnvironment {
  const Clock* clock = nullptr;  // the monotonic clock of every interval; the system's when null
  std::chrono::nanoseconds networkInterval = std::chrono::seconds(2);
  std::function<std::unique_ptr<janus::Transport>()> makeTransport;  // a WebSocket when empty
  // Called on the thread that found a guest, after its media were attached and before it enters the roster.
  std::function<void(const std::string& guestId)> afterAttach;
  // Called for each return-mix packet as it is handed to the return feed: guest id, RTP timestamp.
  std::function<void(const std::string& guestId, uint32_t rtpTimestamp)> onReturnPacket;
  // Called when a program encoder is opened (its size and frame rate), and for each picture it puts out.
  std::function<void(int32_t width, int32_t height, int32_t fps)> onProgramEncoder;
  std::function<void(uint32_t timestamp, bool key)> onProgramFrame;
  // First wait before a guest subscription or return feed that failed is made again; doubles up to the max.
  std::chrono::nanoseconds mediaRetryDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds mediaRetryMax = std::chrono::seconds(8);
};

class BVHostLink : public std::enable_shared_from_this<BVHostLink> {
public:
  static std::shared_ptr<BVHostLink> initWithRoom(std::shared_ptr<BVLinkRoom> room,
                                                  BVHostLinkEnvironment environment = {});
  // Runs stop(); never joins the thread it runs on.
  ~BVHostLink();
  BVHostLink(const BVHostLink&) = delete;
  BVHostLink& operator=(const BVHostLink&) = delete;

  // ---- Session, roster and network (bv_host_link.cpp) ----------------------------------------------
  void start();
  void stop();  // final and idempotent; reports nothing
  BVLinkState state() const;
  void setState(BVLinkState state);
  // The gateway took the connection and opened the Janus session (see BVGuestLink::gatewayReached).
  bool gatewayReached() const { return _gatewayReached.load(); }
  double uploadBitsPerSecond() const;
  double downloadBitsPerSecond() const;
  void measureNetwork();
  void sawFeeds(const std::vector<janus::Feed>& feeds);
  void guestChanged(const std::string& feedId, const std::string& display);
  void feedLeft(const std::string& feedId);
  void publishRoster();
  std::vector<BVLinkGuest> roster() const;
  std::string programPublisherId() const;
  std::string returnPublisherId(const std::string& guestId) const;

  // ---- Program picture and budget (bv_host_link_program.cpp) -----------------------------------------
  void submitProgram(PixelBufferRef picture, MediaTime time);
  void requestKeyFrameNow();
  void applyProgramBudget(uint32_t bps) { applyProgramBudget(bps, true); }
  void lowerProgramBudget(uint32_t bps) { applyProgramBudget(bps, false); }
  void applyProgramBudget(uint32_t bps, bool raise);
  int32_t programInitialBitrate() const;
  void setProgramInitialBitrate(int32_t bps);
  int32_t maxProgramBitrate() const;
  void setMaxProgramBitrate(int32_t bps);
  int32_t programMaxEdge() const;
  void setProgramMaxEdge(int32_t edge);
  void applyGuestPlayback();
  // The camera request common to all guests, sent in the program display when it changed.
  void requestCameraEdge(int32_t edge, int32_t fps, int32_t shortEdge, int32_t orientation);
  uint32_t programBudget() const;
  int32_t programTier() const;

  // ---- Per-guest media, return mix and wishes (bv_host_link_guests.cpp) ------------------------------
  void requestCameraEdgeForGuest(int32_t edge, int32_t fps, int32_t shortEdge, const std::string& guestId);
  void setMonitorMicrophone(int32_t mic, int32_t speakers, const std::string& guestId);
  void requestCameraEncoderForGuest(const std::string& guestId, int32_t kbps, int64_t mode, int32_t keyFrame,
                                    int32_t peak, int32_t priority, int32_t profile);
  void requestGuestKeyFrame(const std::string& guestId);
  // The studio sets the guest's quality wish itself (edge in pixels, kbit/s); the governor goes on from it
  // after its usual hold.
  void setQualityWish(const std::string& guestId, int32_t edge, int32_t kbps);
  void submitReturnAudio(const float* interleavedStereo, int64_t frames, const std::string& guestId);
  // The wishes currently in the guest's return display; none for an unknown id.
  std::optional<ReturnDisplay> returnWishes(const std::string& guestId) const;
  void governGuestQuality();

  // ---- Plain properties (a setter only stores) --------------------------------------------------------
  std::atomic<int32_t> programFPS{30};
  std::atomic<double> programKeyFrameSeconds{2.0};
  std::atomic<bool> programConstantBitrate{false};
  std::atomic<double> programPeakFactor{1.5};
  std::atomic<int32_t> programPriority{0};
  std::atomic<bool> programTenBit{false};
  std::atomic<int32_t> guestCameraInitialBitrate{0};
  // The program's codec (0 H.265, 1 H.264), read when the program is published. H.265 unless the studio
  // knows its guests or its machine need H.264; a guest decodes either.
  std::atomic<int64_t> programCodec{0};
  void setRequestedCamera(int32_t edge, int32_t fps, int32_t shortEdge, int32_t orientation);
  int32_t requestedCameraEdge() const;
  int32_t requestedCameraFPS() const;
  int32_t requestedCameraShortEdge() const;
  int32_t requestedCameraOrientation() const;

  // ---- Callback slots (cleared by stop) ----------------------------------------------------------------
  CallbackSlot<void(BVLinkState state)> onState;
  CallbackSlot<void(const std::vector<BVLinkGuest>& roster)> onRoster;
  CallbackSlot<void(const std::string& guestId, PixelBufferRef picture)> onGuestPicture;
  CallbackSlot<void(const std::string& guestId, const float* samples, int32_t frames)> onGuestAudio;
  CallbackSlot<void(const std::string& guestId, bool live)> onGuestLive;
  CallbackSlot<void(const std::string& guestId, const BVLinkNetwork& network)> onGuestNetwork;
  CallbackSlot<void(double upload, double download, double program)> onNetwork;
  // The program's peer connection came up: media can flow, which a live state (signalling done) does not
  // say. On the peer connection's thread, each time it comes up.
  CallbackSlot<void()> onMediaConnected;

  // One guest's record; shared with its media callbacks so that it outlives its removal from the roster
  // until the last callback lets go. Fields are guarded by the link's `_m` unless said otherwise.
  struct GuestRx {
    std::string id;
    std::string name, tag, cameraFormats;
    CameraRequest request;
    EncoderWish encoderWish;
    MonitorWish monitorWish;
    int32_t monitorMicrophone = -1, monitorSpeakers = -1;
    std::shared_ptr<janus::Subscriber> subscriber;
    std::shared_ptr<janus::Publisher> returnPublisher;
    bool mediaStopped = false;  // the subscription and return feed were stopped for good
    // A subscription or return feed that failed is made again while the guest is in the room.
    struct Renewal {
      int attempts = 0;      // failures in a row, for the back-off
      bool pending = false;  // a renewal waits
      std::string reason;    // why the one it replaces failed
      std::string trouble;   // for the roster; empty once a start succeeded
    };
    Renewal subscriberRenewal, returnRenewal;
    // The return mix: encoded and sent under `sendM`, never under `_m`.
    std::mutex sendM;
    std::unique_ptr<OpusSender> returnSender;
    // Used only on the subscription's receive thread.
    std::unique_ptr<OpusReceiver> soundReceiver;
    std::shared_ptr<BVVideoDecoder> hevcDecoder, h264Decoder;
    bool live = false;
    uint64_t lastSentBytes = 0, lastReceivedBytes = 0;
    uint64_t sentBytes = 0, receivedBytes = 0;
    double downBps = 0, upBps = 0;
    double reportedAt = 0, reportedUpBps = 0, reportedDownBps = 0;
    int64_t keyRevision = 0;
    double lastKeyRequestAt = 0;
    uint32_t keyAnswers = 0;  // the key pictures begun when the last request went out
    int32_t programFPS = -1;
    uint64_t decodedFrames = 0;
    double decodeWindowAt = 0, decodedFPS = 0;
    FrameRateWindow rtp;  // its own lock: counted on the receive thread
    double liveSince = 0;
    double goodSince = 0, mediumSince = 0, changedAt = 0, holdUntil = 0, downAt = 0;
    QualityWish quality;
  };

private:
  BVHostLink(std::shared_ptr<BVLinkRoom> room, BVHostLinkEnvironment environment);
  void join();
  void startNetworkTimer();
  void stopNetworkTimer();
  double now() const { return _clock.nowSeconds(); }
  std::shared_ptr<GuestRx> findGuest(const std::string& id) const;  // takes `_m`
  std::shared_ptr<janus::Publisher> programPublisher() const;        // takes `_m`

  // Guests (bv_host_link_guests.cpp).
  void attach(const std::shared_ptr<GuestRx>& guest);
  // A subscription of the guest's feed, or its return feed; with `replacing`, only while that failed one is
  // still the guest's.
  std::shared_ptr<janus::Session> currentSession();
  void subscribeGuest(const std::shared_ptr<GuestRx>& guest, const std::shared_ptr<janus::Subscriber>& replacing);
  void publishReturnFeed(const std::shared_ptr<GuestRx>& guest, const std::shared_ptr<janus::Publisher>& replacing);
  // `failed` (the guest's subscription or return publisher) failed to start or its connection ended: made
  // again after the back-off while it is still the guest's and the guest is in the room.
  void guestMediaFailed(const std::weak_ptr<GuestRx>& guest, bool returnFeed, const std::weak_ptr<void>& failed,
                        const std::string& reason);
  void guestMediaStarted(const std::weak_ptr<GuestRx>& guest, bool returnFeed, const std::weak_ptr<void>& started);
  void stopGuestMedia(GuestRx& guest);  // takes `_m` to read the media, stops them outside it
  std::string returnDisplayLocked(const GuestRx& guest) const;
  // Runs `change` on the guest under `_m`; when it reports a change, sends the guest's new return display.
  void changeWishes(const std::string& guestId, const std::function<bool(GuestRx&)>& change);
  void sendReturnDisplay(const std::shared_ptr<janus::Publisher>& publisher, const std::string& display);
  void requestGuestKeyFrame(const std::weak_ptr<GuestRx>& guest);
  void guestPicture(const std::weak_ptr<GuestRx>& guest, const std::string& id, PixelBufferRef picture);
  void guestEnded(const std::weak_ptr<GuestRx>& guest, const std::string& id);

  // Program (bv_host_link_program.cpp); the caller holds the encoder lock.
  void applyOutcomeLocked(const HostProgramBudget::Outcome& outcome);
  int32_t encoderTargetLocked(int32_t cap) const;
  PixelBufferRef scaledForGuestsLocked(const PixelBufferRef& picture);
  void startProgramBudget();

  const BVHostLinkEnvironment _environment;
  const Clock& _clock;
  const std::shared_ptr<BVLinkRoom> _roomInfo;

  mutable std::mutex _m;
  std::shared_ptr<janus::Session> _session;    // `_m`
  std::shared_ptr<janus::Publisher> _program;  // `_m`
  std::map<std::string, std::shared_ptr<GuestRx>> _guests;  // `_m`
  BVLinkState _state = BVLinkStateConnecting;              // `_m`
  std::atomic<bool> _stopped{false};                       // written under `_m`
  std::atomic<bool> _gatewayReached{false};
  BVLinkState _reportedState = BVLinkStateConnecting;      // `_m`: the last state handed to onState
  LatestDelivery _stateDelivery;                           // one reporter at a time, outside every lock

  // Network meter, `_m`.
  std::unique_ptr<SerialQueue> _queue;
  std::unique_ptr<Timer> _netTimer;
  uint64_t _lastSent = 0, _lastReceived = 0;
  uint64_t _lastProgramSent = 0;
  double _lastReadAt = 0;
  double _upBps = 0, _downBps = 0, _programBps = 0;
  uint64_t _programBytes = 0;
  double _lastKeyRequestAt = 0;
  bool _keyRequestWaiting = false;  // a paced key request waits on `_queue`

  // Program encoder, scaler, budget and the common camera request: the encoder lock.
  mutable std::recursive_mutex _encoderM;
  std::shared_ptr<BVVideoEncoder> _encoder;
  std::atomic<int64_t> _programKind{0};  // the codec the program was published with
  int32_t _encoderWidth = 0, _encoderHeight = 0, _encoderFPS = 0;
  std::string _encoderTuning;
  HostProgramBudget _budget;
  bool _programStarted = false;
  std::unique_ptr<PixelTransfer> _scaler;
  std::unique_ptr<PixelBufferPool> _scalePool;
  ProgramDisplay _requestedCamera;
};

}  // namespace brevanta
