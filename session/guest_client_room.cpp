// Entering a room: the link made from the join answer, every callback wired between it, the camera, the
// audio engine and the program screen, and the session statistics behind "network.log".
#include <cstdio>

#include "link/feed_display.h"
#include "session/guest_client.h"
#include "session/network_log.h"

namespace brevanta {
namespace {

constexpr int32_t kMaxVideoBitrate = 20'000'000;
constexpr int64_t kLongGapNanos = 100'000'000;      // a gap over 0.1 s between program pictures
constexpr int64_t kStatsPeriodNanos = 1'800'000'000;  // a line at the first figure 1.8 s into a period

int32_t speedFigure(double bps) {
  const double v = bps * 0.8;
  if (!(v > 0)) return 0;
  return clampToInt32(v);
}

}  // namespace

std::shared_ptr<LinkPort> GuestClient::currentLink() const {
  std::lock_guard<std::mutex> lock(linkLock_);
  return sharedLink_;
}

bool GuestClient::linkIsCurrent(int64_t g, uint64_t linkSerial) const {
  return generation_ == g && link_ && linkSerial == linkSerial_;
}

bool GuestClient::linkIsCurrent(const std::weak_ptr<LinkPort>& link) const {
  auto l = link.lock();
  return l && l == currentLink();
}

void GuestClient::enterRoom(const nlohmann::json& answer, int64_t g) {
  auto room = BVLinkRoom::roomFromJSON(answer);
  if (!room) {
    endSession(Phase::failed);
    return;
  }
  const auto tagIt = answer.is_object() ? answer.find("tag") : answer.end();
  const std::string tag = tagIt != answer.end() && tagIt->is_string() ? tagIt->get<std::string>() : std::string();
  log("Brevanta Guest: entry room=" + room->room() + " ws=" + addressWithoutQuery(room->ws()) +
      " tokenlen=" + std::to_string(room->token().size()));

  // Texts from the user and the web service enter the display cleaned, so they cannot add or shift its fields.
  auto link = parts_.makeLink(room, CleanDisplayField(name_), CleanDisplayField(tag));
  if (!link) {
    endSession(Phase::failed);
    return;
  }
  const uint64_t serial = ++linkSerial_;
  log("Brevanta Guest: link created");
  resetStats();
  log("Brevanta Guest: link reset");
  link->setAudioMuted(!state_.micOn);
  link->setVideoMuted(!state_.camOn);
  log("Brevanta Guest: link muted");
  log("Brevanta Guest: link monitor skipped before start");
  link->setMaxVideoBitrate(kMaxVideoBitrate);
  link->setVideoFPS(clampToInt32(camera_->fps()));

  std::weak_ptr<LinkPort> weakLink = link;
  camera_->setOnFormat([weakLink](int fps) {
    if (auto l = weakLink.lock()) l->setVideoFPS(clampToInt32(fps));
  });
  log("Brevanta Guest: camera formats");
  link->setCameraFormats(camera_->formatList());
  log("Brevanta Guest: camera formats set");
  camera_->setOnFormatList([weakLink](const std::string& list) {
    if (auto l = weakLink.lock()) l->setCameraFormats(list);
  });
  log("Brevanta Guest: format list closure");

  // The host's wishes come from the link's event thread and may still be on their way when the link is
  // dropped: a stopped link's wish must not shape the next session's camera or switches.
  std::weak_ptr<GuestClient> weak = weak_from_this();
  MainQueue* main = &main_;
  link->setOnHostRequest([weak, weakLink](int32_t edge, int32_t fps, int32_t shortEdge) {
    auto self = weak.lock();
    if (self && self->linkIsCurrent(weakLink)) self->camera_->setWish(edge, fps, shortEdge);
  });
  log("Brevanta Guest: host request closure");
  link->setOnHostOrientation([weak, main, g, serial](int32_t orientation) {
    main->post([weak, g, serial, orientation] {
      auto self = weak.lock();
      if (self && self->linkIsCurrent(g, serial)) self->camera_->setOrientationWish(orientation);
    });
  });
  log("Brevanta Guest: orientation closure");
  link->setOnState([weak, main, g, serial](BVLinkState s) {
    main->post([weak, s, g, serial] {
      if (auto self = weak.lock()) self->handleLinkState(s, g, serial);
    });
  });
  log("Brevanta Guest: state closure");
  // Bound to the screen's epoch: a picture still on its way when the session ends is not shown after
  // the screen was cleared.
  const uint64_t epoch = screen_.epoch();
  link->setOnProgramPicture([weak, weakLink, main, g, serial, epoch](PixelBufferRef picture, uint32_t) {
    auto self = weak.lock();
    if (!self) return;
    if (auto l = weakLink.lock()) l->noteProgramFrame();
    self->countProgramFrame();
    self->screen_.enqueue(std::move(picture), epoch);
    main->post([weak, g, serial] {
      if (auto self = weak.lock()) self->mediaArrived(g, serial, true);
    });
  });
  log("Brevanta Guest: picture closure");
  link->setOnNetwork([weak](double upload, double download) {
    if (auto self = weak.lock()) self->noteNetwork(upload, download);
  });
  log("Brevanta Guest: network closure");
  link->setOnSubscriptionRenewed([weak](bool program, int32_t attempt, const std::string& reason) {
    if (auto self = weak.lock()) self->noteRenewal(program, attempt, reason);
  });
  link->setOnReturnAudio([weak, main, g, serial](const float* samples, int32_t frames) {
    auto self = weak.lock();
    if (!self || !samples || frames <= 0) return;
    self->audio_->playReturnAudio(samples, frames);
    main->post([weak, g, serial] {
      if (auto self = weak.lock()) self->mediaArrived(g, serial, false);
    });
  });
  log("Brevanta Guest: return audio closure");
  link->setOnMediaConnected([weak, main, g, serial] {
    main->post([weak, g, serial] {
      if (auto self = weak.lock()) self->mediaConnected(g, serial);
    });
  });
  log("Brevanta Guest: link configured");

  link_ = link;
  linkCarriedMedia_ = false;
  {
    std::lock_guard<std::mutex> lock(linkLock_);
    sharedLink_ = link;
  }
  setPhase(Phase::connecting);
  link->start();
  log("Brevanta Guest: link start requested");

  if (const auto& reading = state_.speedTestReading) {
    link->reportSpeedTestUpload(speedFigure(reading->uploadBps), speedFigure(reading->downloadBps));
    log("Brevanta Guest: speed settings sent");
  }
  link->setOnHostMonitor([weak, main, g, serial](int32_t mic, int32_t speakers) {
    main->post([weak, g, serial, mic, speakers] {
      auto self = weak.lock();
      if (!self || !self->linkIsCurrent(g, serial)) return;
      if (mic >= 0 && (mic != 0) != self->state_.micOn) self->setMicOn(mic != 0);
      if (speakers >= 0 && (speakers != 0) != self->state_.speakersOn) self->setSpeakersOn(speakers != 0);
      self->reportMonitor();
    });
  });
  link->reportMonitorMicrophone(state_.micOn ? 1 : 0, state_.speakersOn ? 1 : 0);
  log("Brevanta Guest: link monitor sent");
  reportMonitor();
}

void GuestClient::mediaArrived(int64_t g, uint64_t linkSerial, bool picture) {
  // Checked here, on the main thread: a picture or block still under way while its link was dropped (a
  // leave, an end, a re-join) must not bring an ended session back to live.
  if (!linkIsCurrent(g, linkSerial)) return;
  noteMediaFlowing();
  if (state_.phase != Phase::live) {
    wasLive_ = true;
    setPhase(Phase::live);
    log("Brevanta Guest: media live");
  }
  if (!picture) return;
  lastPictureNanos_ = clock_.nowNanos();
  if (!pictureCheck_) watchPictures(g, linkSerial, parts_.pictureStall);
  if (!state_.hostPictureSeen) {
    state_.hostPictureSeen = true;
    changed();
  }
}

void GuestClient::watchPictures(int64_t g, uint64_t linkSerial, std::chrono::nanoseconds after) {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  pictureCheck_ = main_.postAfter(after, [weak, g, linkSerial] {
    if (auto self = weak.lock()) self->checkPictures(g, linkSerial);
  });
}

void GuestClient::checkPictures(int64_t g, uint64_t linkSerial) {
  // One check per stall period at most, not one timer per picture: it looks again when the newest picture
  // would be too old.
  pictureCheck_ = 0;
  if (!linkIsCurrent(g, linkSerial) || !state_.hostPictureSeen) return;
  const auto age = std::chrono::nanoseconds(clock_.nowNanos() - lastPictureNanos_);
  if (age < parts_.pictureStall) {
    watchPictures(g, linkSerial, parts_.pictureStall - age);
    return;
  }
  // The next picture brings it back, and with it this watch.
  state_.hostPictureSeen = false;
  changed();
}

void GuestClient::mediaConnected(int64_t g, uint64_t linkSerial) {
  if (!linkIsCurrent(g, linkSerial)) return;
  noteMediaFlowing();
}

void GuestClient::noteMediaFlowing() {
  linkCarriedMedia_ = true;
  if (!state_.mediaConnected) {
    state_.mediaConnected = true;
    changed();
  }
}

// ---- Callbacks of the camera and the audio engine -------------------------------------------------------

// Both are bound to the self view's epoch: a frame still on its way when the camera stops is not shown
// after the view was cleared.
CameraPort::FrameCallback GuestClient::previewOnly() {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  return [weak, epoch = selfPreview_.epoch()](const PixelBufferRef& frame, MediaTime) {
    if (auto self = weak.lock()) self->selfPreview_.enqueue(frame, epoch);
  };
}

CameraPort::FrameCallback GuestClient::sendCameraFrame() {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  return [weak, epoch = selfPreview_.epoch()](const PixelBufferRef& frame, MediaTime time) {
    auto self = weak.lock();
    if (!self) return;
    self->selfPreview_.enqueue(frame, epoch);
    if (auto link = self->currentLink()) link->submitVideo(frame, time);
  };
}

AudioPort::MicCallback GuestClient::sendMicAudio() {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  return [weak](const float* samples, int64_t frames) {
    auto self = weak.lock();
    if (!self) return;
    if (auto link = self->currentLink()) link->submitAudio(samples, clampToInt32(static_cast<double>(frames)));
  };
}

void GuestClient::installAudioCallbacks() {
  std::weak_ptr<GuestClient> weak = weak_from_this();
  audio_->setOnLevel([weak](float level) {
    if (auto self = weak.lock()) {
      self->state_.micLevel = level;
      self->changed();
    }
  });
  audio_->setOnSilence([weak](bool silent) {
    if (auto self = weak.lock()) {
      self->state_.micSilent = silent;
      self->changed();
    }
  });
  MainQueue* main = &main_;
  audio_->setOnSystemAudioNeeded([weak, main](bool needed) {
    main->post([weak, needed] {
      if (auto self = weak.lock()) {
        self->state_.systemAudioNeeded = needed;
        self->changed();
      }
    });
  });
}

// ---- Statistics -------------------------------------------------------------------------------------

void GuestClient::resetStats() {
  const int64_t now = clock_.nowNanos();
  std::lock_guard<std::mutex> lock(statsLock_);
  statsFrames_ = 0;
  statsSince_ = now;
  statsLastFrame_.reset();
  statsLongGaps_ = 0;
  statsWorstGap_ = 0;
  statsUpload_ = 0;
  statsDownload_ = 0;
  statsRenewals_ = 0;
}

void GuestClient::noteRenewal(bool program, int32_t attempt, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(statsLock_);
    ++statsRenewals_;
  }
  writeNetworkLine(std::string(program ? "program" : "return") + " subscription renewed (attempt " +
                   std::to_string(attempt) + "): " + reason);
}

void GuestClient::countProgramFrame() {
  const int64_t now = clock_.nowNanos();
  std::lock_guard<std::mutex> lock(statsLock_);
  if (statsLastFrame_) {
    const int64_t gap = now - *statsLastFrame_;
    if (gap > kLongGapNanos) {
      ++statsLongGaps_;
      statsWorstGap_ = std::max(statsWorstGap_, static_cast<double>(gap) * 1e-9);
    }
  }
  statsLastFrame_ = now;
  ++statsFrames_;
}

void GuestClient::noteNetwork(double upload, double download) {
  const int64_t now = clock_.nowNanos();
  int64_t frames = 0;
  int64_t gaps = 0;
  double worst = 0;
  double elapsed = 0;
  int64_t renewals = 0;
  {
    std::lock_guard<std::mutex> lock(statsLock_);
    statsUpload_ = upload;
    statsDownload_ = download;
    const int64_t since = now - statsSince_;
    if (since < kStatsPeriodNanos) return;
    elapsed = static_cast<double>(since) * 1e-9;
    frames = std::exchange(statsFrames_, 0);
    gaps = std::exchange(statsLongGaps_, 0);
    worst = std::exchange(statsWorstGap_, 0.0);
    renewals = std::exchange(statsRenewals_, 0);
    statsSince_ = now;
  }
  char line[220];
  int n = std::snprintf(line, sizeof line, "video %.1f fps, %d gap>100ms, worst %.0f ms | up %.2f Mbps | down %.2f Mbps",
                        static_cast<double>(frames) / elapsed, static_cast<int>(std::min<int64_t>(gaps, INT32_MAX)),
                        worst * 1000.0, upload / 1e6, download / 1e6);
  // A period in which a subscription had to be made again says so: its gaps have that cause.
  if (renewals > 0 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - n, " | %d subscription renewal(s)",
                  static_cast<int>(std::min<int64_t>(renewals, INT32_MAX)));
  }
  writeNetworkLine(line);
}

void GuestClient::noteJoinOutcome(int64_t g, const JoinOutcome& outcome) {
  if (lastJoinOutcome_ && lastJoinOutcomeGeneration_ == g && *lastJoinOutcome_ == outcome) return;
  lastJoinOutcome_ = outcome;
  lastJoinOutcomeGeneration_ = g;
  const std::string cause = outcome.cause.empty() ? "no cause given" : outcome.cause;
  const std::string line = "join " + joinOutcomeName(outcome) + " (" + cause + ")";
  log("Brevanta Guest: " + line);
  writeNetworkLine(line);
}

void GuestClient::writeNetworkLine(const std::string& text) {
  if (parts_.networkLog) {
    parts_.networkLog(text);
  } else {
    appendNetworkLog(text);
  }
}

}  // namespace brevanta
