// The session controller: drives one guest session from the room code through the web service's lobby,
// refusals and retries into the room and back, owns the camera, the audio engine, the program screen and,
// while a room is entered, the guest link, and publishes its state to the screens.
//
// Everything here runs on the main thread (the MainQueue's) except where a member says otherwise. Work that
// waits (speed test, camera and audio start, join request, the lobby's pauses) is a chain of main-queue
// tasks; each compares the session generation after its wait and drops a stale result.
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

#include <nlohmann/json.hpp>

#include "link/rejoin_pause.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "platform/settings.h"
#include "session/guest_client_model.h"
#include "session/program_screen.h"
#include "session/session_ports.h"

namespace brevanta {

inline constexpr const char* kGuestNameKey = "brevanta.guest.name";
inline constexpr const char* kNetworkLogFile = "network.log";

struct GuestClientParts {
  MainQueue* mainQueue = nullptr;  // null: MainQueue::shared(); its clock is the controller's
  Settings* settings = nullptr;    // null: Settings::standard()
  std::shared_ptr<CameraPort> camera;
  std::shared_ptr<AudioPort> audio;
  LinkMaker makeLink;
  JoinRequester requestJoin;
  SpeedTester runSpeedTest;
  // System-log lines (each begins "Brevanta Guest: "); null: the system log.
  std::function<void(const std::string&)> log;
  // Statistics lines for "network.log"; null: the Caches folder's file, bounded.
  std::function<void(const std::string&)> networkLog;
  // Lobby and retry pauses, and the waits before a lost link is replaced.
  std::chrono::nanoseconds waitingPause = std::chrono::milliseconds(2500);
  std::chrono::nanoseconds retryPause = std::chrono::seconds(3);
  RejoinPause::Rules rejoin;
  // While live, how long the program may bring no picture before the room says again that it waits for
  // the host's picture: a still picture must not pass for the show.
  std::chrono::nanoseconds pictureStall = std::chrono::milliseconds(2500);
};

class GuestClient final : public GuestClientModel, public std::enable_shared_from_this<GuestClient> {
public:
  static std::shared_ptr<GuestClient> create(GuestClientParts parts);
  ~GuestClient() override;
  GuestClient(const GuestClient&) = delete;
  GuestClient& operator=(const GuestClient&) = delete;

  // ---- GuestClientModel -------------------------------------------------------------------------------
  const GuestClientState& state() const override { return state_; }
  int addObserver(std::function<void()> onChange) override;
  void removeObserver(int token) override;
  void joinRoom(const std::string& code, const std::string& name) override;
  void leaveRoom() override;
  void retryCamera() override;
  void refreshMics() override;
  void refreshCameras(std::function<void()> done = nullptr) override;
  void setMicOn(bool on) override;
  void setCamOn(bool on) override;
  void setSpeakersOn(bool on) override;
  void runManualSpeedTest() override;
  void selectMic(const std::string& id) override;
  std::vector<CameraInfo> cameras() const override;
  std::string cameraChoice() const override;
  void selectCamera(const std::string& id) override;
  std::string cameraFailure() const override;
  ProgramScreen& screen() override { return screen_; }
  ProgramScreen& selfPreview() override { return selfPreview_; }

  // Called when the session ends kicked or closed: the window asks for the user's attention and beeps.
  void setAttentionHook(std::function<void()> hook) { attention_ = std::move(hook); }

  // ---- The session's steps (public for the link wiring and the tests) ----------------------------------
  void endSession(Phase phase);
  void reportMonitor();
  void enterRoom(const nlohmann::json& answer, int64_t generation);
  void handleLinkState(BVLinkState state, int64_t generation, uint64_t linkSerial);
  void startJoinLoop(int64_t generation, std::chrono::nanoseconds pause = {});

  // Statistics; any thread.
  void resetStats();
  void countProgramFrame();
  void noteNetwork(double upload, double download);
  void noteRenewal(bool program, int32_t attempt, const std::string& reason);

  int64_t generation() const { return generation_; }
  const std::string& code() const { return code_; }
  const std::string& name() const { return name_; }
  bool wasLive() const { return wasLive_; }
  bool hasLink() const { return static_cast<bool>(link_); }
  // The monitor reports already handed to the link (tests wait for them).
  void flushControlQueue() { controlQueue_.sync([] {}); }
  // The device listings under way are done and their results posted to the main queue.
  void flushDeviceListings() { devicesQueue_.sync([] {}); }

private:
  explicit GuestClient(GuestClientParts parts);

  void log(const std::string& line) const;
  void watchCamera();
  void changed();
  void setPhase(Phase phase);
  void applyMicOn();
  void applyCamOn();
  void applySpeakersOn();

  // The entry task's steps, with the session's generation.
  void entrySpeed(int64_t g);
  void entryCamera(int64_t g);
  void entryAudio(int64_t g, uint64_t cameraToken);
  void joinStep(uint64_t loop, int64_t g);
  void joinAnswered(uint64_t loop, int64_t g, JoinOutcome outcome);
  void cancelJoinLoop();
  void storeSpeedReading(const SpeedFigures& figures);
  void dropLink();
  void mediaArrived(int64_t g, uint64_t linkSerial, bool picture);
  // Whether a link's report still speaks for the session: on the main thread by the generation and the
  // link's serial, on any other thread by the link's identity.
  bool linkIsCurrent(int64_t g, uint64_t linkSerial) const;
  bool linkIsCurrent(const std::weak_ptr<LinkPort>& link) const;
  void mediaConnected(int64_t g, uint64_t linkSerial);
  void watchPictures(int64_t g, uint64_t linkSerial, std::chrono::nanoseconds after);
  void checkPictures(int64_t g, uint64_t linkSerial);
  void noteMediaFlowing();

  // The callbacks given to the camera and the audio engine; they hold the controller weakly.
  CameraPort::FrameCallback previewOnly();
  CameraPort::FrameCallback sendCameraFrame();
  AudioPort::MicCallback sendMicAudio();
  void installAudioCallbacks();
  std::shared_ptr<LinkPort> currentLink() const;
  void writeNetworkLine(const std::string& text);
  // A join answer that means something else than the session's last one goes to both logs with its cause.
  void noteJoinOutcome(int64_t g, const JoinOutcome& outcome);

  MainQueue& main_;
  const Clock& clock_;
  Settings& settings_;
  GuestClientParts parts_;
  std::shared_ptr<CameraPort> camera_;
  std::shared_ptr<AudioPort> audio_;
  ProgramScreen screen_;
  ProgramScreen selfPreview_;
  std::function<void()> attention_;

  GuestClientState state_;
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 1;

  // The link: written on the main thread, read by the camera and microphone paths under linkLock_.
  std::shared_ptr<LinkPort> link_;
  uint64_t linkSerial_ = 0;  // grows with every link made, so a dropped link's late reports are told apart
  bool linkCarriedMedia_ = false;  // the current link's media connection came up
  RejoinPause rejoinPause_;
  // While live: when the newest program picture arrived, and the check that it is not too old.
  int64_t lastPictureNanos_ = 0;
  MainQueue::TaskId pictureCheck_ = 0;
  mutable std::mutex linkLock_;
  std::shared_ptr<LinkPort> sharedLink_;

  int64_t generation_ = 0;
  uint64_t activeLoop_ = 0;  // the join loop in `entryTask`; 0 when none runs
  uint64_t nextLoop_ = 1;
  MainQueue::TaskId loopPause_ = 0;
  std::function<void()> cancelJoin_;
  std::string code_;
  std::string name_;
  bool wasLive_ = false;
  bool joined_ = false;  // the web service let this session in at least once
  std::optional<JoinOutcome> lastJoinOutcome_;
  int64_t lastJoinOutcomeGeneration_ = 0;
  std::optional<int64_t> speedReadingAtNanos_;  // monotonic time of the reading, for its 600 s of reuse

  SerialQueue controlQueue_{"brevanta.guest.control"};
  // Device lists are read here; one listing of each kind at a time.
  SerialQueue devicesQueue_{"brevanta.guest.devices"};
  bool micsListing_ = false;
  std::vector<std::function<void()>> camerasListing_;  // waiting for the listing under way, if any
  bool camerasListed_ = false;
  std::vector<CameraInfo> cameraList_;

  std::mutex statsLock_;
  int64_t statsFrames_ = 0;
  int64_t statsSince_ = 0;  // monotonic nanoseconds
  std::optional<int64_t> statsLastFrame_;
  int64_t statsLongGaps_ = 0;
  double statsWorstGap_ = 0;
  double statsUpload_ = 0;
  double statsDownload_ = 0;
  int64_t statsRenewals_ = 0;  // subscriptions the link made again in this period
};

// The name a join uses: trimmed of blanks and tabs (not line breaks) at both ends, at most 40
// user-perceived characters, `fallback` when nothing is left.
std::string guestNameFrom(const std::string& typed, const std::string& fallback);
// A gateway address fit for a log: without its query and fragment, which may carry credentials.
std::string addressWithoutQuery(const std::string& address);
// A figure for the link's 32-bit parameters.
int32_t clampToInt32(double value);

}  // namespace brevanta
