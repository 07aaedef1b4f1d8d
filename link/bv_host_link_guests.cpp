// The host link's per-guest media: the subscription to the guest's camera and microphone, the return feed
// with the guest's return mix and the host's wishes, key frames asked of the guest, and the governor of the
// guest's camera quality.
#include "link/bv_host_link.h"

#include <algorithm>
#include <utility>

#include "link/camera_budget.h"
#include "link/link_log.h"
#include "link/renewal_backoff.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

// Upper bound on the spacing of key frame requests to one guest. requestGuestKeyFrame uses the
// shorter of this and the subscriber's keyAnswerSeconds().
constexpr double kGuestKeySeconds = 0.4;
// Added to the current time as holdUntil on every change of a guest's quality, whether
// setQualityWish or the governor made it. A change at second 10 holds until 12.5.
constexpr double kHoldSeconds = 2.5;
// Limits only the first quality wish made in attach. Later values come from setQualityWish or the
// governor.
constexpr int32_t kFirstQualityCapKbps = 500;

}  // namespace

// Prepares the record fully before any media can flow. The decoders must be in place first because
// the subscriber's video callback reads them without the lock, and the quality must be set first
// because the return feed's opening display is built from it.
void BVHostLink::attach(const std::shared_ptr<GuestRx>& guest) {
  {
    std::lock_guard lock(_m);
    // Without a session (a link that never started) the guest is known but has no media.
    if (!_session) return;
  }
  const std::string id = guest->id;
  // The record owns the decoders and the decoders own these callbacks, so a strong reference to
  // the record here would keep both alive for good.
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  std::weak_ptr<GuestRx> weakGuest = guest;
  // The decoders serve every subscription of this guest: a renewed one goes on with them.
  auto hevc = BVVideoDecoder::initWithKind(0);
  auto h264 = BVVideoDecoder::initWithKind(1);
  for (const auto& decoder : {hevc, h264}) {
    decoder->setOnPicture([weak, weakGuest, id](PixelBufferRef picture, uint32_t) {
      if (auto self = weak.lock()) self->guestPicture(weakGuest, id, std::move(picture));
    });
    decoder->setOnNeedKeyFrame([weak, weakGuest] {
      if (auto self = weak.lock()) self->requestGuestKeyFrame(weakGuest);
    });
  }
  CameraRequest common;
  {
    // This lock is released before _m is taken below, so the two are not nested here.
    // governGuestQuality reads the common request the same way.
    std::lock_guard encoder(_encoderM);
    common = _requestedCamera.request;
  }
  {
    std::lock_guard lock(_m);
    guest->hevcDecoder = hevc;
    guest->h264Decoder = h264;
    // The guest's own request wins, then the common one, then the default. With no request for
    // this guest and a common 960 at 0 fps, the result is 960 px at 30 fps.
    const int32_t edge = guest->request.edge > 0 ? guest->request.edge : common.edge > 0 ? common.edge : 1920;
    const int32_t fps = guest->request.fps > 0 ? guest->request.fps : common.fps > 0 ? common.fps : 30;
    const int32_t need = pictureNeedKbps(edge, fps);
    // The wish starts low and is left to rise: a need of 1800 kbps starts at 500, a need of 300
    // stays at 300. Revision 1 marks the first wish, so the first setQualityWish that changes it
    // sends revision 2.
    guest->quality = {edge, 0, std::min(need, kFirstQualityCapKbps), 1};
    const int32_t initial = guestCameraInitialBitrate.load();
    // Only the log line below uses this value. An initial bitrate of 2,500,000 gives 2000, while 0
    // or 10,000,000 (which would give 8000) gives 6000.
    const int32_t seed = initial > 0 && initial / 1250 < 6000 ? initial / 1250 : 6000;
    LinkLog("guest camera start: %d px / %d kbps (nominal %d, speed/down seed %d kbps)", edge, guest->quality.kbps,
            need, seed);
  }
  // A null second argument means there is nothing to replace. Both calls take _m themselves, so
  // they come after the block above has released it.
  subscribeGuest(guest, nullptr);
  publishReturnFeed(guest, nullptr);
}

namespace {

// Whether a new subscription or return feed of `guest` may take the place of `replacing` (none: the first).
bool mayReplace(const BVHostLink::GuestRx& guest, bool listed, const void* current, const void* replacing) {
  // Once stopGuestMedia has set this flag, nothing new may be installed. Without it an attach or a
  // delayed renewal that finishes late would leave a feed behind in the room.
  if (guest.mediaStopped) return false;
  // A first object needs no place in the roster yet. A replacement is accepted only while the
  // record is listed and still holds the very object that failed, so two renewals cannot both take
  // the same place.
  return !replacing || (listed && current == replacing);
}

// The text serves the log and the record's trouble field alike, for example "camera subscription
// renewed (attempt 1): connection ended". Callers hold _m, since the renewal fields are guarded by
// it.
std::string renewedText(const char* what, const BVHostLink::GuestRx::Renewal& renewal) {
  return std::string(what) + " renewed (attempt " + std::to_string(renewal.attempts) + "): " + renewal.reason;
}

}  // namespace

std::shared_ptr<janus::Session> BVHostLink::currentSession() {
  // The caller gets its own reference, so the session stays alive while it is used without the
  // lock.
  std::lock_guard lock(_m);
  return _session;
}

// Used by attach with no predecessor and by the delayed task in guestMediaFailed with the failed
// one. All callbacks are set before the subscriber is installed, and it is installed before it is
// started, so a report from it already finds it as the current one.
void BVHostLink::subscribeGuest(const std::shared_ptr<GuestRx>& guest,
                                const std::shared_ptr<janus::Subscriber>& replacing) {
  const std::shared_ptr<janus::Session> session = currentSession();
  if (!session) return;
  const std::string id = guest->id;
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  std::weak_ptr<GuestRx> weakGuest = guest;
  auto subscriber = janus::Subscriber::create(session, _clock);
  // Callbacks name their own subscriber through this weak reference. guestMediaFailed and
  // guestMediaStarted can then ignore a report from one that has been replaced, and the subscriber
  // does not keep itself alive.
  std::weak_ptr<janus::Subscriber> weakSubscriber = subscriber;
  subscriber->onKeyframeNeeded = [weak, weakGuest] {
    if (auto self = weak.lock()) self->requestGuestKeyFrame(weakGuest);
  };
  // Holds the record strongly, so the decoders live while frames arrive; stop() lets it go.
  const Clock* clock = &_clock;
  subscriber->onVideoFrame = [guest, clock](const std::byte* data, size_t size, uint32_t timestamp,
                                            janus::VideoCodec codec) {
    // Counted before decoding, so the received rate goes on even when pictures fail to decode. The
    // governor gets both rates.
    guest->rtp.count(clock->nowSeconds());
    // Chosen anew for each frame, so a guest may change codec within one subscription. Anything
    // that is not H.265 goes to the H.264 decoder.
    auto& decoder = codec == janus::VideoCodec::H265 ? guest->hevcDecoder : guest->h264Decoder;
    if (decoder) decoder->decodeAnnexB(reinterpret_cast<const uint8_t*>(data), size, timestamp);
  };
  subscriber->onAudioPacket = [weak, weakGuest, id](const std::byte* payload, size_t size, uint32_t,
                                                    uint16_t sequence) {
    auto self = weak.lock();
    auto record = weakGuest.lock();
    if (!self || !record || !record->soundReceiver) return;
    // Fetched once per packet. Without a listener the packet still passes through the receiver,
    // and only the resulting samples are dropped.
    const auto callback = self->onGuestAudio.get();
    record->soundReceiver->receive(reinterpret_cast<const uint8_t*>(payload), size, sequence,
                                   [&](const float* samples, int32_t frames) {
                                     if (callback) callback(id, samples, frames);
                                   });
  };
  subscriber->onEnded = [weak, weakGuest, id, weakSubscriber] {
    auto self = weak.lock();
    if (!self) return;
    // The guest is marked not live and the studio told before the renewal is scheduled, so the
    // first picture of the new subscription counts as a fresh start.
    self->guestEnded(weakGuest, id);
    self->guestMediaFailed(weakGuest, false, weakSubscriber, "connection ended");
  };
  bool taken = false;
  std::string renewed;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(id);
    // Compares the record and not just the id: a second discovery of the same guest can put
    // another record under that id.
    const bool listed = !_stopped && it != _guests.end() && it->second == guest;
    taken = mayReplace(*guest, listed, guest->subscriber.get(), replacing.get());
    if (taken) {
      guest->subscriber = subscriber;
      // Clearing pending together with the installation lets a failure of the new subscriber
      // schedule its own renewal. The attempt count and the trouble text stay until
      // guestMediaStarted reports success.
      if (replacing) {
        guest->subscriberRenewal.pending = false;
        renewed = guest->subscriberRenewal.trouble = renewedText("camera subscription", guest->subscriberRenewal);
      }
    }
  }
  // Stopped only after the new one has taken its place and outside the lock. Whatever the old one
  // still reports as a failure no longer matches the current subscriber and is ignored.
  if (replacing && taken) replacing->stop();
  // A rejected subscriber must be stopped and not merely dropped, because its video callback holds
  // the guest's record strongly.
  if (!taken) {
    subscriber->stop();
    return;
  }
  if (!renewed.empty()) {
    LinkLog("guest %s: %s", id.c_str(), renewed.c_str());
    publishRoster();
  }
  // An empty error means success. A refusal takes the same renewal path as a connection that ends
  // later.
  subscriber->start(id, [weak, weakGuest, id, weakSubscriber](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error.empty()) {
      self->guestMediaStarted(weakGuest, false, weakSubscriber);
      return;
    }
    systemLog("BrevantaLink: subscribe to guest " + id + " failed: " + error);
    self->guestMediaFailed(weakGuest, false, weakSubscriber, error);
  });
}

// The counterpart of subscribeGuest for the feed towards the guest, with the same rules for taking
// a place. Its callbacks hold only weak references to the record.
void BVHostLink::publishReturnFeed(const std::shared_ptr<GuestRx>& guest,
                                   const std::shared_ptr<janus::Publisher>& replacing) {
  const std::shared_ptr<janus::Session> session = currentSession();
  if (!session) return;
  const std::string id = guest->id;
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  std::weak_ptr<GuestRx> weakGuest = guest;
  auto publisher = janus::Publisher::create(session);
  std::weak_ptr<janus::Publisher> weakPublisher = publisher;
  bool taken = false;
  std::string renewed;
  janus::Publisher::Options options;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(id);
    const bool listed = !_stopped && it != _guests.end() && it->second == guest;
    taken = mayReplace(*guest, listed, guest->returnPublisher.get(), replacing.get());
    if (taken) {
      guest->returnPublisher = publisher;
      // Built under the same lock that installs the publisher. Wishes changed before this moment
      // are in the opening display, and those changed afterwards find the new publisher in the
      // record, so none falls between.
      options.display = returnDisplayLocked(*guest);
      if (replacing) {
        guest->returnRenewal.pending = false;
        renewed = guest->returnRenewal.trouble = renewedText("return feed", guest->returnRenewal);
      }
    }
  }
  if (replacing && taken) replacing->stop();
  // The rejected publisher has neither been started nor given callbacks, so letting it go is
  // enough.
  if (!taken) return;
  if (!renewed.empty()) {
    LinkLog("guest %s: %s", id.c_str(), renewed.c_str());
    publishRoster();
  }
  // The feed carries sound only. The host's wishes travel beside it in the display text.
  options.video = false;
  options.codec = janus::VideoCodec::H265;
  options.audio = true;
  options.stereo = true;
  options.audioBitrate = 64'000;
  options.graceSeconds = 0;
  // The room's events reach the host through the program publisher only; this one reports its connection.
  janus::Publisher::Events events;
  // A connection coming up is ignored here, as success is taken from the start callback below.
  events.onConnection = [weak, weakGuest, weakPublisher](bool up) {
    if (auto self = weak.lock(); self && !up) self->guestMediaFailed(weakGuest, true, weakPublisher, "connection ended");
  };
  publisher->start(std::move(options), std::move(events), [weak, weakGuest, id, weakPublisher](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error.empty()) {
      self->guestMediaStarted(weakGuest, true, weakPublisher);
      return;
    }
    systemLog("BrevantaLink: return feed for " + id + " failed: " + error);
    self->guestMediaFailed(weakGuest, true, weakPublisher, error);
  });
}

// Serves both directions of a guest's media. The flag returnFeed tells which field of the record
// the untyped reference belongs to, and must match the object's real type because the delayed task
// casts by it.
void BVHostLink::guestMediaFailed(const std::weak_ptr<GuestRx>& weakGuest, bool returnFeed,
                                  const std::weak_ptr<void>& failed, const std::string& reason) {
  auto guest = weakGuest.lock();
  // Holding the object during the comparison below also ensures that its address cannot meanwhile
  // belong to a newer one.
  auto object = failed.lock();
  if (!guest || !object) return;
  int attempt = 0;
  {
    std::lock_guard lock(_m);
    const void* current = returnFeed ? static_cast<const void*>(guest->returnPublisher.get())
                                     : static_cast<const void*>(guest->subscriber.get());
    if (_stopped || guest->mediaStopped || current != object.get()) return;
    GuestRx::Renewal& renewal = returnFeed ? guest->returnRenewal : guest->subscriberRenewal;
    if (renewal.pending) return;  // an ending may be reported more than once
    renewal.pending = true;
    renewal.reason = reason;
    // Counts failures since the last successful start. Two refusals in a row give attempts 1 and
    // 2, and a success between them would make the second 1 again.
    attempt = ++renewal.attempts;
  }
  // A guest the studio neither sees nor reaches stays in the roster; made again while it is in the room.
  const auto delay = renewalDelay(attempt, _environment.mediaRetryDelay, _environment.mediaRetryMax);
  LinkLog("guest %s: %s failed (%s), renewing in %.1f s", guest->id.c_str(),
          returnFeed ? "return feed" : "camera subscription", reason.c_str(),
          std::chrono::duration<double>(delay).count());
  std::weak_ptr<BVHostLink> weak = weak_from_this();
  // Only weak references wait in the queue, so a pending renewal keeps neither a departed guest
  // nor the link alive. Whether the renewal is still wanted is decided under the lock by
  // mayReplace, since the guest may leave during the delay.
  _queue->asyncAfter(delay, [weak, weakGuest, returnFeed, failed] {
    auto self = weak.lock();
    auto guest = weakGuest.lock();
    auto object = failed.lock();
    if (!self || !guest || !object) return;
    if (returnFeed) {
      self->publishReturnFeed(guest, std::static_pointer_cast<janus::Publisher>(object));
    } else {
      self->subscribeGuest(guest, std::static_pointer_cast<janus::Subscriber>(object));
    }
  });
}

void BVHostLink::guestMediaStarted(const std::weak_ptr<GuestRx>& weakGuest, bool returnFeed,
                                   const std::weak_ptr<void>& started) {
  auto guest = weakGuest.lock();
  auto object = started.lock();
  if (!guest || !object) return;
  bool cleared = false;
  {
    std::lock_guard lock(_m);
    const void* current = returnFeed ? static_cast<const void*>(guest->returnPublisher.get())
                                     : static_cast<const void*>(guest->subscriber.get());
    // A late success of a replaced object must not reset the counters of its successor.
    if (current != object.get()) return;
    GuestRx::Renewal& renewal = returnFeed ? guest->returnRenewal : guest->subscriberRenewal;
    renewal.attempts = 0;
    // Noted before clearing, so that the roster is published again only when there was a trouble
    // text to remove. An ordinary first start publishes nothing here.
    cleared = !renewal.trouble.empty();
    renewal.trouble.clear();
  }
  if (cleared) publishRoster();
}

void BVHostLink::stopGuestMedia(GuestRx& guest) {
  std::shared_ptr<janus::Subscriber> subscriber;
  std::shared_ptr<janus::Publisher> returnPublisher;
  std::shared_ptr<BVVideoDecoder> hevc, h264;
  {
    std::lock_guard lock(_m);
    // Setting the flag and copying the pointers under one lock closes the gap to a running
    // renewal: what was installed earlier is among the copies stopped below, and what comes later
    // is refused by mayReplace.
    guest.mediaStopped = true;
    subscriber = guest.subscriber;
    returnPublisher = guest.returnPublisher;
    hevc = guest.hevcDecoder;
    h264 = guest.h264Decoder;
  }
  // Done without _m, because callbacks of these objects, such as guestEnded, take that lock
  // themselves.
  if (subscriber) subscriber->stop();
  if (returnPublisher) returnPublisher->stop();
  if (hevc) hevc->invalidate();
  if (h264) h264->invalidate();
}

std::string BVHostLink::returnDisplayLocked(const GuestRx& guest) const {
  // The caller must hold _m. Every display is built from the whole set of wishes, so a change of
  // one repeats the others in their current state.
  return MakeReturnDisplay(guest.id, guest.request, guest.encoderWish, guest.monitorWish, guest.quality);
}

void BVHostLink::sendReturnDisplay(const std::shared_ptr<janus::Publisher>& publisher, const std::string& display) {
  // Without a publisher nothing is lost: the wishes stay in the record and go out in the opening
  // display of the next return feed.
  if (publisher) publisher->setDisplay(display);
}

std::optional<ReturnDisplay> BVHostLink::returnWishes(const std::string& guestId) const {
  // Returns a copy of what the record holds now, which need not have reached the guest yet. An
  // unknown guest gives nullopt.
  std::lock_guard lock(_m);
  auto it = _guests.find(guestId);
  if (it == _guests.end()) return std::nullopt;
  const GuestRx& g = *it->second;
  return ReturnDisplay{g.request, g.encoderWish, g.monitorWish, g.quality};
}

// ---- Media callbacks ---------------------------------------------------------------------------------------

void BVHostLink::guestPicture(const std::weak_ptr<GuestRx>& weakGuest, const std::string& id, PixelBufferRef picture) {
  bool first = false;
  if (auto guest = weakGuest.lock()) {
    const double t = now();
    {
      std::lock_guard lock(_m);
      // The first picture after a start or an ending makes the guest live. It also restarts the
      // decoding window and the governor's timers, so that figures from before the gap do not
      // count.
      first = !guest->live;
      guest->live = true;
      if (first) {
        guest->liveSince = t;
        guest->changedAt = t;
        guest->decodedFrames = 0;
        guest->decodedFPS = 0;
        guest->goodSince = 0;
        guest->mediumSince = 0;
        guest->decodeWindowAt = t;
      } else if (guest->decodeWindowAt == 0) {
        guest->decodeWindowAt = t;
      }
      guest->decodedFrames += 1;
    }
    if (first) guest->rtp.reset();
    // Reported without the lock and before the picture is handed on below, so the studio hears
    // that the guest is live before it gets the first picture.
    if (first) {
      if (auto callback = onGuestLive.get()) callback(id, true);
    }
  }
  if (auto callback = onGuestPicture.get()) callback(id, std::move(picture));
}

void BVHostLink::guestEnded(const std::weak_ptr<GuestRx>& weakGuest, const std::string& id) {
  auto guest = weakGuest.lock();
  if (!guest) return;
  {
    std::lock_guard lock(_m);
    // The next decoded picture then counts as the first again and reports the guest live once
    // more. Until then governGuestQuality leaves this guest out.
    guest->live = false;
    guest->decodedFPS = 0;
    guest->decodedFrames = 0;
    guest->decodeWindowAt = 0;
  }
  guest->rtp.reset();
  if (auto callback = onGuestLive.get()) callback(id, false);
}

// ---- Wishes ------------------------------------------------------------------------------------------------

void BVHostLink::requestGuestKeyFrame(const std::weak_ptr<GuestRx>& weakGuest) {
  // One accepted request goes two ways: as a raised counter in the return feed's display and as a
  // direct request through the subscriber. Both share the pacing below.
  auto guest = weakGuest.lock();
  if (!guest) return;
  const double t = now();
  std::shared_ptr<janus::Subscriber> subscriber;
  std::shared_ptr<janus::Publisher> publisher;
  std::string display;
  {
    std::lock_guard lock(_m);
    // As on the guest's side: once a key picture has begun to arrive, a broken one may be asked again at once.
    const uint32_t answers = guest->subscriber ? guest->subscriber->keyPicturesBegun() : 0;
    // With an answer time of 0.15 s a repeat after 0.1 s is dropped and one after 0.2 s passes. An
    // answer time of 1 s still gives 0.4 s.
    const double interval =
        guest->subscriber ? std::min(kGuestKeySeconds, guest->subscriber->keyAnswerSeconds()) : kGuestKeySeconds;
    // The first request always passes, since no earlier time is recorded. Later ones pass when the
    // interval is over or another key picture has begun since the last request.
    if (guest->lastKeyRequestAt > 0 && t - guest->lastKeyRequestAt < interval && answers == guest->keyAnswers) return;
    guest->lastKeyRequestAt = t;
    guest->keyAnswers = answers;
    // A negative counter means none yet and becomes 1. After that each request adds one, so 4
    // becomes 5.
    guest->monitorWish.key = guest->monitorWish.key < 0 ? 1 : guest->monitorWish.key + 1;
    subscriber = guest->subscriber;
    publisher = guest->returnPublisher;
    display = returnDisplayLocked(*guest);
  }
  sendReturnDisplay(publisher, display);
  if (subscriber) subscriber->requestKeyframeNow();  // paced above
}

void BVHostLink::requestGuestKeyFrame(const std::string& guestId) { requestGuestKeyFrame(findGuest(guestId)); }

// The change runs under _m, so it must not call anything that takes that lock. It returns false
// when nothing has changed, and then no display is sent. A guest that is not listed is passed
// over.
void BVHostLink::changeWishes(const std::string& guestId, const std::function<bool(GuestRx&)>& change) {
  std::shared_ptr<janus::Publisher> publisher;
  std::string display;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(guestId);
    if (it == _guests.end() || !change(*it->second)) return;
    publisher = it->second->returnPublisher;
    display = returnDisplayLocked(*it->second);
  }
  sendReturnDisplay(publisher, display);
}

void BVHostLink::setQualityWish(const std::string& guestId, int32_t edge, int32_t kbps) {
  // Bounded before the comparison, so repeating a wish that lies outside the limits is recognised
  // as unchanged and sends nothing.
  const QualityWish bounded = BoundQualityWish({edge, 0, kbps, 0});
  const double t = now();
  changeWishes(guestId, [&](GuestRx& guest) {
    if (guest.quality.edge == bounded.edge && guest.quality.kbps == bounded.kbps) return false;
    // The revision rises only with a real change: 640 px at 800 kbps after revision 1 becomes
    // revision 2, and the same call again leaves it at 2.
    guest.quality = {bounded.edge, 0, bounded.kbps, guest.quality.revision + 1};
    guest.changedAt = t;
    guest.goodSince = 0;
    guest.holdUntil = t + kHoldSeconds;
    return true;
  });
}

void BVHostLink::requestCameraEdgeForGuest(int32_t edge, int32_t fps, int32_t shortEdge, const std::string& guestId) {
  const CameraRequest wanted{edge, fps, shortEdge};
  // Stores the new request and compares it with the old one in one step. The current quality is
  // left alone; the governor reads the request on its next pass.
  changeWishes(guestId, [&](GuestRx& guest) { return std::exchange(guest.request, wanted) != wanted; });
}

void BVHostLink::setMonitorMicrophone(int32_t mic, int32_t speakers, const std::string& guestId) {
  changeWishes(guestId, [&](GuestRx& guest) {
    MonitorWish& wish = guest.monitorWish;
    // A negative value keeps the present state, 0 switches off and anything else switches on. From
    // microphone 1 and speakers 0, the call (-1, 5) gives 1 and 1 with the same revision, and
    // repeating it gives the same pair with the revision raised by one.
    const int32_t newMic = mic < 0 ? wish.mic : mic != 0 ? 1 : 0;
    const int32_t newSpk = speakers < 0 ? wish.spk : speakers != 0 ? 1 : 0;
    // A repeated press changes the display all the same, so the guest applies the wish again.
    const int32_t revision = newMic == wish.mic && newSpk == wish.spk ? wish.revision + 1 : wish.revision;
    wish = {newMic, newSpk, revision, 0};
    return true;
  });
}

void BVHostLink::requestCameraEncoderForGuest(const std::string& guestId, int32_t kbps, int64_t mode, int32_t keyFrame,
                                              int32_t peak, int32_t priority, int32_t profile) {
  // Tested at full width before narrowing: 4294967297 becomes 0 here, whereas a plain cast first
  // would have turned it into mode 1.
  const int32_t boundedMode = mode == 1 || mode == 2 ? static_cast<int32_t>(mode) : 0;
  const EncoderWish wanted = BoundEncoderWish({kbps, boundedMode, keyFrame, peak, priority, profile});
  changeWishes(guestId, [&](GuestRx& guest) { return std::exchange(guest.encoderWish, wanted) != wanted; });
}

void BVHostLink::submitReturnAudio(const float* samples, int64_t frames, const std::string& guestId) {
  // Blocks longer than the limit are dropped whole and not split. The check also makes the
  // narrowing to 32 bits below lossless.
  if (!samples || frames <= 0 || frames > OpusSender::kMaxBlockFrames) return;
  std::shared_ptr<GuestRx> guest;
  std::shared_ptr<janus::Publisher> publisher;
  {
    std::lock_guard lock(_m);
    auto it = _guests.find(guestId);
    if (it == _guests.end()) return;
    // These copies keep the record and its publisher alive after _m is released, even if the guest
    // leaves the roster during the encoding.
    guest = it->second;
    publisher = guest->returnPublisher;
  }
  if (!publisher) return;
  // Encoding and sending under the guest's own lock keeps the other guests' mixes and every user of the
  // link's main lock free of this guest's encoder.
  const auto& hook = _environment.onReturnPacket;
  std::lock_guard send(guest->sendM);
  if (!guest->returnSender || !guest->returnSender->hasEncoder()) return;
  // The plain pointer is good as long as the local reference above lives, and the callback also
  // captures locals by reference. It may therefore run only within submit and must not be kept.
  janus::Publisher* out = publisher.get();
  guest->returnSender->submit(samples, static_cast<int32_t>(frames), false,
                              [out, &hook, &guestId](const uint8_t* packet, size_t size, uint32_t timestamp) {
                                // Runs just before the packet is sent, with the guest's send lock
                                // held but not _m. A hook may wait for another thread that needs
                                // the main lock, but must not submit sound for the same guest.
                                if (hook) hook(guestId, timestamp);
                                out->sendAudio(packet, size, timestamp);
                              });
}

// ---- Camera quality governor -------------------------------------------------------------------------------

void BVHostLink::governGuestQuality() {
  // Works from copies: the live guests are gathered under _m, each one's figures are read under
  // it, the decision is made without it, and the result is written back under it.
  std::vector<std::shared_ptr<GuestRx>> guests;
  {
    std::lock_guard lock(_m);
    if (_stopped) return;
    for (const auto& [id, guest] : _guests) {
      if (guest->live && guest->subscriber) guests.push_back(guest);
    }
  }
  CameraRequest common;
  {
    std::lock_guard encoder(_encoderM);
    common = _requestedCamera.request;
  }
  const double t = now();
  for (const auto& guest : guests) {
    GovernorInput input;
    input.now = t;
    input.rtpFPS = guest->rtp.rate(t);
    {
      std::lock_guard lock(_m);
      // Divides by the time that really passed, so a late call does not distort the rate: 90
      // pictures in 3 s give 30 fps. Until the window is full the previous rate stays in use.
      if (guest->decodeWindowAt > 0 && t - guest->decodeWindowAt >= FrameRateWindow::kWindowSeconds) {
        guest->decodedFPS = static_cast<double>(guest->decodedFrames) / (t - guest->decodeWindowAt);
        guest->decodedFrames = 0;
        guest->decodeWindowAt = t;
      }
      input.liveSince = guest->liveSince;
      input.holdUntil = guest->holdUntil;
      input.changedAt = guest->changedAt;
      input.downAt = guest->downAt;
      input.goodSince = guest->goodSince;
      input.mediumSince = guest->mediumSince;
      input.decodedFPS = guest->decodedFPS;
      input.reportedUpBps = guest->reportedUpBps;
      input.upBps = guest->upBps;
      input.requestEdge = guest->request.edge;
      input.requestFPS = guest->request.fps;
      input.quality = guest->quality;
    }
    input.commonEdge = common.edge;
    input.commonFPS = common.fps;
    const GovernorDecision decision = governCameraQuality(input);
    // Leaves the record's timers as they were. The decoded rate computed above has already been
    // stored.
    if (decision.skip) continue;
    // Must come before the lock below, as the request takes _m itself. It is paced like any other
    // request and may be dropped.
    if (decision.askKeyFrame) requestGuestKeyFrame(std::weak_ptr<GuestRx>(guest));
    std::shared_ptr<janus::Publisher> publisher;
    std::string display;
    {
      std::lock_guard lock(_m);
      guest->goodSince = decision.goodSince;
      guest->mediumSince = decision.mediumSince;
      // A change overrides the goodSince just stored, so the time of good reception is counted
      // anew for the new quality. downAt moves only on a step down, and so keeps the time of the
      // last one.
      if (decision.change) {
        guest->quality = decision.quality;
        guest->changedAt = t;
        guest->goodSince = 0;
        guest->holdUntil = t + kHoldSeconds;
        if (decision.down) guest->downAt = t;
        publisher = guest->returnPublisher;
        display = returnDisplayLocked(*guest);
      }
    }
    if (!decision.change) continue;
    // Sent before the key frame request, so the guest is told of the new quality first. That
    // request builds its own display from the updated record and therefore repeats the new
    // quality.
    sendReturnDisplay(publisher, display);
    if (decision.keyFrameAfterChange) requestGuestKeyFrame(std::weak_ptr<GuestRx>(guest));
    LinkLog("guest camera %s: %d px / %d kbps (was %d / %d), decoded %.1f fps, RTP %.1f fps, uplink %d kbps, "
            "nominal %d",
            decision.down ? "down" : "up", decision.quality.edge, decision.quality.kbps, input.quality.edge,
            input.quality.kbps, input.decodedFPS, input.rtpFPS, decision.uplinkKbps, decision.needKbps);
  }
}

}  // namespace brevanta
