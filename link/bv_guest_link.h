// The guest end of a room: one object per entry into a room. Opens the Janus session, joins the videoroom as
// publisher with the guest's camera and microphone, follows the room's events, subscribes to the host's
// program and return feeds (found through their displays), and reports its link state upwards.
//
// Threads: the owner's main thread (construction, setters, start, stop), the camera queue (submitVideo), the
// audio input thread (submitAudio), the controller's control queue (reportMonitorMicrophone), the gateway
// connection's thread (connect completion, publish, room events), the peer-connection threads, the codec
// threads, and `_queue` (timers and the program-gone check).
//
// Lock order: the encoder lock before `_m`; `_audioM` before `_m`; `_audioM` and the encoder lock are never
// held together. No callback is called while any of them is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "janus/feed.h"
#include "janus/publisher.h"
#include "janus/session.h"
#include "janus/subscriber.h"
#include "janus/transport.h"
#include "link/bv_link_room.h"
#include "link/bv_video_encoder.h"
#include "link/callback_slot.h"
#include "link/camera_sender.h"
#include "link/feed_display.h"
#include "link/latest_delivery.h"
#include "link/network_meter.h"
#include "link/opus_sender.h"
#include "platform/clock.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace brevanta {

// The link state reported upwards. 3 and 4 are final.
using BVLinkState = int64_t;
inline constexpr BVLinkState BVLinkStateConnecting = 0;  // the session is opening, the publisher joining
inline constexpr BVLinkState BVLinkStateLive = 1;        // the publisher's start completed
inline constexpr BVLinkState BVLinkStateLost = 2;        // connect/publish failed, gateway or send connection lost
inline constexpr BVLinkState BVLinkStateKicked = 3;      // the host removed this guest
inline constexpr BVLinkState BVLinkStateClosed = 4;      // the room ended, or the program feed left for good

// What the link takes from its surroundings; tests shorten the delays and bring their own clock and transport.
struct BVGuestLinkEnvironment {
  const Clock* clock = nullptr;  // the monotonic clock of every interval; the system's when null
  // How long the program feed may stay away before the room counts as closed.
  std::chrono::nanoseconds programGoneDelay = std::chrono::seconds(20);
  // First wait before a program or return subscription that failed to start, or whose connection ended while
  // its feed is still listed, is made again; doubles up to subscriptionRetryMax.
  std::chrono::nanoseconds subscriptionRetryDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds subscriptionRetryMax = std::chrono::seconds(8);
  // How long a hang-up of the send connection waits before it counts as lost: the gateway may hang up before
  // its kick or room-end event arrives, and those must still win.
  std::chrono::nanoseconds hangUpGrace = std::chrono::milliseconds(400);
  // The gateway connection; a WebSocket when empty.
  std::function<std::unique_ptr<janus::Transport>()> makeTransport;
};

class BVGuestLink : public std::enable_shared_from_this<BVGuestLink> {
public:
  struct Size {
    double width = 0;
    double height = 0;
  };

  // Installs the link log, keeps the room and builds the base display from the name and tag (both cleaned
  // of control characters; the name never begins with "__" and is "Guest" when empty).
  static std::shared_ptr<BVGuestLink> initWithRoom(std::shared_ptr<BVLinkRoom> room, const std::string& name,
                                                   const std::string& tag, BVGuestLinkEnvironment environment = {});
  // Runs stop(); never joins the thread it runs on (the last reference may drop on a gateway thread).
  ~BVGuestLink();
  BVGuestLink(const BVGuestLink&) = delete;
  BVGuestLink& operator=(const BVGuestLink&) = delete;

  // Once, on the main thread, after the mutes, bitrate cap, frame rate, camera formats and callbacks are set.
  void start();
  // Once; later calls do nothing. On the main thread.
  void stop();
  BVLinkState state() const;
  // The gateway took the connection and opened the Janus session: a lost link that never got this far
  // found no gateway to talk to.
  bool gatewayReached() const { return _gatewayReached.load(); }

  bool audioMuted() const { return _audioMuted.load(); }
  void setAudioMuted(bool muted) { _audioMuted.store(muted); }
  bool videoMuted() const { return _videoMuted.load(); }
  // Runs the 200 ms black-frame timer while muted (the frames themselves: sendBlackFrame).
  void setVideoMuted(bool muted);
  int32_t maxVideoBitrate() const { return _maxVideoBitrate.load(); }
  void setMaxVideoBitrate(int32_t bps) { _maxVideoBitrate.store(bps); }
  int32_t videoFPS() const { return _videoFPS.load(); }
  void setVideoFPS(int32_t fps) { _videoFPS.store(fps); }
  std::string cameraFormats() const;
  void setCameraFormats(const std::string& formats);

  // ---- Feed display protocol ------------------------------------------------------------------------
  void reportMonitorMicrophone(int32_t mic, int32_t speakers);
  void reportSpeedTestUpload(int32_t upload, int32_t download);
  // Asks the host for a program key frame: raises the key revision in the display (at most every 0.4 s)
  // and sends a picture-loss indication on the program subscription.
  void requestProgramKeyFrame();
  // The guest display from the fields; the caller holds `_m`.
  std::string displayLocked() const;
  std::string display() const;
  int32_t keyRevision() const;
  // From the publisher's onPublishers and onDisplay.
  void sawFeeds(const std::vector<janus::Feed>& feeds);
  void feedChanged(const std::string& feedId, const std::string& display);
  void applyMonitorWish(const MonitorWish& wish);

  // ---- Link state and feeds, as the Janus handlers drive them ------------------------------------------
  // Repeated states are not taken, 3 and 4 are final, after stop only 3 and 4 are taken. Taken states are
  // reported in the order they were taken, by one reporter at a time, outside every lock.
  void setState(BVLinkState state);
  void feedLeft(const std::string& feedId);
  // Feed ids with a subscription, in map order; and what they received on the wire so far.
  std::vector<std::string> subscribedFeeds() const;
  uint64_t subscriptionBytesReceived() const;
  std::string programFeed() const;
  std::string returnFeed() const;
  std::string publisherId() const;

  // ---- Callback slots ---------------------------------------------------------------------------------
  CallbackSlot<void(BVLinkState state)> onState;
  CallbackSlot<void(PixelBufferRef picture, uint32_t timestamp90k)> onProgramPicture;
  CallbackSlot<void(const float* samples, int32_t frames)> onReturnAudio;
  CallbackSlot<void(int32_t edge, int32_t fps, int32_t shortEdge)> onHostRequest;
  CallbackSlot<void(int32_t orientation)> onHostOrientation;
  CallbackSlot<void(int32_t mic, int32_t speakers)> onHostMonitor;
  CallbackSlot<void(double upload, double download)> onNetwork;
  // A program or return subscription was made again: which one, the how-many-th time in a row, and why the
  // previous one failed. On `_queue`.
  CallbackSlot<void(bool program, int32_t attempt, const std::string& reason)> onSubscriptionRenewed;
  // The send peer connection came up: media can flow, which a live state (signalling done) does not say.
  // On the peer connection's thread, each time it comes up.
  CallbackSlot<void()> onMediaConnected;

  // ==== MEDIA ROADS ======================================================================================
  // Where camera send and adaptive bitrate, audio send, return audio, program receive and the network meter
  // attach. Declared here, defined in bv_guest_link_media.cpp (that file belongs to the media work).
  void submitVideo(PixelBufferRef picture, MediaTime time);                 // camera queue
  void submitAudio(const float* interleavedStereo, int32_t frames);         // audio input thread
  void noteProgramFrame();                                                  // a program picture was shown
  double uploadBitsPerSecond() const;
  double downloadBitsPerSecond() const;
  uint64_t uploadBytes() const;
  uint64_t downloadBytes() const;
  void requestKeyFrameNow();                   // publisher's key-frame request, a monitor wish's new key
  void applyVideoBudget(uint32_t bitrate);     // publisher's REMB figure
  void applyEncoderWish(const EncoderWish& wish);
  void applyQualityWish(const QualityWish& wish);
  // What the camera road is doing (encoder, budget, tier, pause), for logs and tests.
  CameraSender::Snapshot cameraSnapshot() { return camera().snapshot(); }
  // =======================================================================================================

private:
  BVGuestLink(std::shared_ptr<BVLinkRoom> room, const std::string& name, const std::string& tag,
              BVGuestLinkEnvironment environment);

  void publish();
  void subscribeProgram(const janus::Feed& feed) { startSubscription(feed, true, nullptr); }
  void subscribeReturn(const janus::Feed& feed) { startSubscription(feed, false, nullptr); }
  // A new subscription of `feed`; with `replacing`, only while that failed one is still the feed's entry.
  void startSubscription(const janus::Feed& feed, bool program, std::shared_ptr<janus::Subscriber> replacing);
  void subscriptionStarted(const janus::Feed& feed, bool program,
                           const std::weak_ptr<janus::Subscriber>& subscriber, const std::string& error);
  // The subscription failed to start or its feed ended: made again after the back-off while it is still the
  // feed's entry.
  void subscriptionFailed(const janus::Feed& feed, bool program, const std::weak_ptr<janus::Subscriber>& subscriber,
                          const std::string& reason);
  void connectionDown();
  void scheduleProgramCheck(uint64_t generation);
  void reportStates();
  void rebuildLocked() { _display = displayLocked(); }
  void sendDisplay();
  void applyProgramDisplay(const ProgramDisplay& program, bool subscribe, const janus::Feed* feed);
  void startNetworkTimer();
  void startBlackTimer();
  double now() const { return _clock.nowSeconds(); }

  // ==== MEDIA ROADS (bv_guest_link_media.cpp) ===========================================================
  // The subscription's frame and audio callbacks: the program decoders and the return-audio receiver attach
  // here. Called before the subscriber starts.
  void attachProgramDecoders(janus::Subscriber& subscriber);
  void attachReturnAudio(janus::Subscriber& subscriber);
  // One tick of the 2 s network meter and of the 200 ms black-frame timer, on `_queue`.
  void measureNetwork();
  void sendBlackFrame();
  // Under the encoder lock, from stop: lets go of the encoder and the scaler.
  void releaseEncoderLocked();
  // =======================================================================================================

  const BVGuestLinkEnvironment _environment;
  const Clock& _clock;

  const std::shared_ptr<BVLinkRoom> _roomInfo;
  std::string _display;
  const std::string _baseDisplay;
  std::shared_ptr<janus::Session> _session;
  std::shared_ptr<janus::Publisher> _publisher;
  mutable std::mutex _m;
  std::mutex _audioM;
  std::map<std::string, std::shared_ptr<janus::Subscriber>> _subs;
  std::string _returnFeed;
  bool _personalWish = false;
  int32_t _commonEdge = 0;
  int32_t _commonFPS = 0;
  int32_t _commonShort = 0;
  int32_t _commonOrient = 0;
  MonitorWish _monitor;
  std::string _monitorText;
  int32_t _keyRevision = 0;
  std::string _keyText;
  std::string _programFeed;
  struct Renewal {
    int attempts = 0;     // failures in a row, for the back-off
    bool pending = false;  // a renewal waits on `_queue`
    std::string reason;    // why the subscription it replaces failed
  };
  std::map<std::string, Renewal> _renewals;  // per feed id
  uint64_t _programGeneration = 0;             // counts program subscriptions, so a stale gone-check does nothing
  std::string _sentDisplay;                    // the display last handed to the publisher
  LatestDelivery _displaySender;

  // ---- Camera send ----------------------------------------------------------------------------------------
  // Taken by stop around releaseEncoderLocked; the camera road's own encoder lock is taken inside it.
  std::recursive_mutex _encoderM;
  std::atomic<int64_t> _codec{0};  // janus::VideoCodec of the camera: 0 HEVC, 1 H.264
  std::atomic<int32_t> _defaultMaxBitrate{0};
  // The road itself (encoder, scaler, wishes, budgets, tiers): made on first use, reading the link's
  // atomics below through its controls.
  CameraSender& camera();
  std::once_flag _cameraOnce;
  std::shared_ptr<CameraSender> _camera;

  // ---- Link state ------------------------------------------------------------------------------------------
  BVLinkState _state = BVLinkStateConnecting;  // `_m`
  BVLinkState _reportedState = BVLinkStateConnecting;  // `_m`: the last state handed to onState
  LatestDelivery _stateReporter;
  std::atomic<bool> _stopped{false};                   // written under `_m`
  std::atomic<bool> _gatewayReached{false};

  // ---- Timers and the network meter ----------------------------------------------------------------------
  // "brevanta.guestlink": the timers and the program-gone check. Declared before the timers, which need it.
  std::unique_ptr<SerialQueue> _queue;
  std::unique_ptr<Timer> _blackTimer;  // `_m`
  std::unique_ptr<Timer> _netTimer;    // `_m`
  std::string _netText;
  NetworkMeter _meter;             // `_m`
  std::atomic<uint64_t> _programFrames{0};
  ProgramBudget _programBudget;    // `_queue`
  ProgramReceptionMeter _programReception;  // `_queue`
  double _programKeyAt = 0;               // `_m`
  uint32_t _programKeyAnswers = 0;        // `_m`: the program's key pictures begun when it was asked last
  bool _programKeyWaiting = false;        // `_m`: a paced request waits on `_queue`

  std::atomic<bool> _videoMuted{false};
  std::atomic<bool> _audioMuted{false};
  std::atomic<int32_t> _maxVideoBitrate{8'000'000};
  std::atomic<int32_t> _videoFPS{30};
  std::atomic<int32_t> _speedUploadBps{0};
  std::atomic<int32_t> _speedDownBps{0};
  std::string _cameraFormats;

  // The microphone road, made with the link; `_audioM`.
  std::unique_ptr<OpusSender> _opus =
      std::make_unique<OpusSender>(BVOpusEncoder::initWithChannels(2, 32'000), "guest microphone", _clock);

};

}  // namespace brevanta
