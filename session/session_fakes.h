// Fakes of the session controller's ports for its tests: every asynchronous answer waits until the test
// gives it, so a test can put a leave or a new join between any two steps.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/session_ports.h"

namespace brevanta::testing {

// Starts and stops ordered by tokens as the real devices order them.
struct FakeDevice {
  // The newest operation's number. Starts and stops draw from this one counter, so comparing two
  // numbers tells which came later.
  uint64_t operation = 0;
  // The number of the last stop. It is 0 until then, below the first start's token of 1, so a
  // start with no stop after it can succeed.
  uint64_t stoppedAt = 0;
  bool running = false;
  int starts = 0;
  int stops = 0;
  // Starts still to be answered, oldest first. A stop leaves them here, because each start is owed
  // an answer even when it has been overtaken.
  std::deque<std::pair<uint64_t, std::function<void(bool)>>> pending;
  // Written only by an answer with `ok` false. A later success does not clear it.
  std::string failure;

  uint64_t start(std::function<void(bool)> done) {
    ++starts;
    // The counter goes up before it is stored, so the first token is 1 and 0 never names a start.
    pending.emplace_back(++operation, std::move(done));
    return operation;
  }
  // A stop takes a number of its own, which overtakes the starts still waiting. Start (1), stop
  // (2), start (3): answering with true gives false for the first, as 2 < 1 fails, and true for
  // the second, as 2 < 3.
  void stop() {
    ++stops;
    stoppedAt = ++operation;
    running = false;
  }
  void stopIfCurrent(uint64_t token) {
    // After starts 1 and 2, a stop for token 1 does nothing. A stop also makes the token before it
    // stale, so repeating the call with the same token is not counted twice.
    if (token == operation) stop();
  }
  // Answers the oldest start; a start overtaken by a later stop answers false, as the real ones do.
  bool finishStart(bool ok, const std::string& why = "") {
    if (pending.empty()) return false;
    // The entry leaves the queue before its callback runs, so the callback may start or stop this
    // device again.
    auto [token, done] = std::move(pending.front());
    pending.pop_front();
    const bool result = ok && stoppedAt < token;
    if (result) running = true;
    // An overtaken start answered with `ok` true reports false but leaves the failure text alone,
    // which is how a caller tells the two apart.
    if (!ok) failure = why;
    // `running` and `failure` are settled by now, so the callback can read them.
    done(result);
    return true;
  }
};

class FakeCamera final : public CameraPort {
public:
  FakeDevice device;
  // Guards `onFrame` and `wishes`, which threads other than the test's may touch. The other fields
  // are used without it.
  std::mutex m;
  FrameCallback onFrame;
  std::function<void(int)> onFormat;
  std::function<void(const std::string&)> onFormatList;
  std::vector<std::tuple<int, int, int>> wishes;
  int orientation = -1;

  uint64_t start(std::function<void(bool)> done) override { return device.start(std::move(done)); }
  void stop() override {
    // The callback goes first, so no new frame callback can be fetched once the device counts as
    // stopped.
    setOnFrame(nullptr);
    device.stop();
  }
  void stopIfCurrent(uint64_t token) override {
    // Repeats the token check instead of calling the device's own stopIfCurrent, which would stop
    // the device but leave the frame callback set.
    if (token == device.operation) stop();
  }
  std::string failure() const override { return device.failure; }
  void setOnFrame(FrameCallback f) override {
    std::lock_guard lock(m);
    onFrame = std::move(f);
  }
  void setOnFormat(std::function<void(int)> f) override { onFormat = std::move(f); }
  void setOnFormatList(std::function<void(const std::string&)> f) override { onFormatList = std::move(f); }
  std::function<void(const std::string&)> onLost;
  void setOnLost(std::function<void(const std::string&)> f) override { onLost = std::move(f); }
  int fps() const override { return 30; }
  std::string formatList() const override { return "1920x1080@30"; }
  void setWish(int e, int f, int s) override {
    std::lock_guard lock(m);
    wishes.emplace_back(e, f, s);
  }
  void setOrientationWish(int o) override { orientation = o; }
  std::vector<CameraInfo> cameras() const override { return {{"cam", "Camera"}}; }
  std::string cameraChoice() const override { return ""; }
  void selectCamera(const std::string&) override {}

  // Hands out a copy, so the test calls it with `m` released. A callback that sets or clears the
  // frame callback would otherwise lock the mutex twice. A copy taken before a stop still works
  // afterwards, which lets a test deliver a late frame.
  FrameCallback frameCallback() {
    std::lock_guard lock(m);
    return onFrame;
  }
};

class FakeAudio final : public AudioPort {
public:
  FakeDevice device;
  MicCallback onMic;
  bool micMuted = false;
  bool outputMuted = false;
  std::function<void(float)> onLevel;
  std::function<void(bool)> onSilence;
  std::function<void(bool)> onSystemAudioNeeded;
  // Guards `returnFrames` alone, since return audio arrives on the link's receive thread.
  std::mutex m;
  int64_t returnFrames = 0;
  std::vector<MicInput> mics{{"", "System default"}};
  // Runs in every listing, on the thread that lists (a slow sound server).
  std::function<void()> whileListing;

  uint64_t start(MicCallback mic, std::function<void(bool)> done) override {
    // Set when the start is asked for, before it is answered, and kept after a stop, so a test can
    // send microphone blocks at either time.
    onMic = std::move(mic);
    return device.start(std::move(done));
  }
  void stop() override { device.stop(); }
  void stopIfCurrent(uint64_t token) override { device.stopIfCurrent(token); }
  std::string failure() const override { return device.failure; }
  void setMicMuted(bool muted) override { micMuted = muted; }
  void setOutputMuted(bool muted) override { outputMuted = muted; }
  void setOnLevel(std::function<void(float)> f) override { onLevel = std::move(f); }
  void setOnSilence(std::function<void(bool)> f) override { onSilence = std::move(f); }
  void setOnSystemAudioNeeded(std::function<void(bool)> f) override { onSystemAudioNeeded = std::move(f); }
  void playReturnAudio(const float*, int64_t frames) override {
    std::lock_guard lock(m);
    returnFrames += frames;
  }
  std::vector<MicInput> listMics() override {
    // Runs without the mutex and before the list is copied, so the hook may block, or change
    // `mics` and have this same listing show it.
    if (whileListing) whileListing();
    return mics;
  }
  std::string micChoice() const override { return ""; }
  void selectMic(const std::string&) override {}
};

class FakeLink final : public LinkPort {
public:
  std::string name, tag;
  std::shared_ptr<BVLinkRoom> room;
  bool started = false;
  bool stopped = false;
  // Empty until the first call, so a test can tell "never told" from "told false".
  std::optional<bool> audioMuted, videoMuted;
  int32_t maxBitrate = 0, fps = 0;
  std::string formats;
  std::optional<std::pair<int32_t, int32_t>> speed;
  // Guards the call list, the monitor reports and the media counters. The plain values and the
  // callbacks are outside it.
  std::mutex m;
  std::vector<std::pair<int32_t, int32_t>> monitorReports;
  std::vector<std::string> calls;  // the configuration and control calls, in the order they came
  int videoFrames = 0;
  int audioBlocks = 0;
  int programFramesNoted = 0;
  bool reached = true;  // the gateway took the connection

  std::function<void(BVLinkState)> onState;
  std::function<void(PixelBufferRef, uint32_t)> onPicture;
  std::function<void(const float*, int32_t)> onReturnAudio;
  std::function<void(int32_t, int32_t, int32_t)> onHostRequest;
  std::function<void(int32_t)> onHostOrientation;
  std::function<void(int32_t, int32_t)> onHostMonitor;
  std::function<void(double, double)> onNetwork;
  std::function<void(bool, int32_t, const std::string&)> onSubscriptionRenewed;
  std::function<void()> onMediaConnected;

  void start() override {
    // `started` and `stopped` are never set back: one fake stands for one entry into a room, and a
    // new join needs a new one.
    note("start");
    started = true;
  }
  void stop() override {
    stopped = true;
    // As the real link: no more state, picture, return audio or figures after a stop.
    onState = nullptr;
    onNetwork = nullptr;
  }
  void setAudioMuted(bool muted) override {
    note("setAudioMuted");
    audioMuted = muted;
  }
  void setVideoMuted(bool muted) override {
    note("setVideoMuted");
    videoMuted = muted;
  }
  void setMaxVideoBitrate(int32_t bps) override {
    note("setMaxVideoBitrate");
    maxBitrate = bps;
  }
  void setVideoFPS(int32_t f) override {
    note("setVideoFPS");
    fps = f;
  }
  void setCameraFormats(const std::string& f) override {
    note("setCameraFormats");
    formats = f;
  }
  void reportMonitorMicrophone(int32_t mic, int32_t speakers) override {
    // Locks here instead of calling note(), which takes the same mutex and would deadlock. One
    // lock also keeps the report and its entry in `calls` together for a reader on another thread.
    std::lock_guard lock(m);
    calls.emplace_back("reportMonitorMicrophone");
    monitorReports.emplace_back(mic, speakers);
  }
  void reportSpeedTestUpload(int32_t up, int32_t down) override {
    note("reportSpeedTestUpload");
    speed = std::make_pair(up, down);
  }
  void submitVideo(PixelBufferRef, MediaTime) override {
    // Media is counted but not put in `calls`, where a stream of frames would bury the order of
    // the control calls.
    std::lock_guard lock(m);
    ++videoFrames;
  }
  void submitAudio(const float*, int32_t) override {
    std::lock_guard lock(m);
    ++audioBlocks;
  }
  void noteProgramFrame() override {
    std::lock_guard lock(m);
    ++programFramesNoted;
  }
  bool gatewayReached() const override { return reached; }
  void setOnState(std::function<void(BVLinkState)> f) override {
    // Setting a callback is recorded too, so a test can check that it was in place before "start".
    note("setOnState");
    onState = std::move(f);
  }
  void setOnProgramPicture(std::function<void(PixelBufferRef, uint32_t)> f) override {
    note("setOnProgramPicture");
    onPicture = std::move(f);
  }
  void setOnReturnAudio(std::function<void(const float*, int32_t)> f) override {
    note("setOnReturnAudio");
    onReturnAudio = std::move(f);
  }
  void setOnHostRequest(std::function<void(int32_t, int32_t, int32_t)> f) override {
    note("setOnHostRequest");
    onHostRequest = std::move(f);
  }
  void setOnHostOrientation(std::function<void(int32_t)> f) override {
    note("setOnHostOrientation");
    onHostOrientation = std::move(f);
  }
  void setOnHostMonitor(std::function<void(int32_t, int32_t)> f) override {
    note("setOnHostMonitor");
    onHostMonitor = std::move(f);
  }
  void setOnNetwork(std::function<void(double, double)> f) override {
    note("setOnNetwork");
    onNetwork = std::move(f);
  }
  void setOnSubscriptionRenewed(std::function<void(bool, int32_t, const std::string&)> f) override {
    // Not recorded in `calls`, and neither is setOnMediaConnected, so a test of the call order
    // cannot look for them there.
    onSubscriptionRenewed = std::move(f);
  }
  void setOnMediaConnected(std::function<void()> f) override { onMediaConnected = std::move(f); }

  size_t reportCount() {
    std::lock_guard lock(m);
    return monitorReports.size();
  }
  std::vector<std::string> callsMade() {
    // Returns a copy, which stays as it is while other threads go on adding calls.
    std::lock_guard lock(m);
    return calls;
  }

private:
  // Takes the mutex itself, so it must not be called with `m` held.
  void note(const char* call) {
    std::lock_guard lock(m);
    calls.emplace_back(call);
  }
};

// The web service's join answers, given by the test one request at a time.
struct FakeJoin {
  struct Request {
    std::string code, name;
    std::function<void(JoinOutcome)> done;
    // Shared with the cancel function, which thus needs no reference into `requests`; the vector
    // moves its elements when it grows.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };
  // Answered and cancelled requests stay here, so a test can still count them and read their code
  // and name.
  std::vector<Request> requests;

  JoinRequester requester() {
    // The returned function keeps a pointer to this fake, which must outlive it and stay at the
    // same address.
    return [this](const std::string& code, const std::string& name, std::function<void(JoinOutcome)> done) {
      requests.push_back({code, name, std::move(done)});
      auto cancelled = requests.back().cancelled;
      // Cancelling just sets the flag. The request's callback is kept, but answer() will no longer
      // run it.
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
  }
  // Answers the newest request (which must not have been cancelled).
  bool answer(JoinOutcome outcome) {
    // Looks at the newest request alone: if that one is cancelled or already answered, the result
    // is false even when an older one still waits.
    if (requests.empty() || *requests.back().cancelled || !requests.back().done) return false;
    // Emptying the stored callback makes a second answer return false. Calling the local copy lets
    // the callback send a new join, which may move the vector's elements.
    auto done = std::exchange(requests.back().done, nullptr);
    done(std::move(outcome));
    return true;
  }
};

// Speed tests waiting for the test's figures. Unlike the joins they are answered oldest first, and
// they cannot be cancelled.
struct FakeSpeed {
  std::vector<std::function<void(std::optional<SpeedFigures>)>> pending;
  SpeedTester tester() {
    return [this](std::function<void(std::optional<SpeedFigures>)> done) { pending.push_back(std::move(done)); };
  }
  bool answer(std::optional<SpeedFigures> figures) {
    if (pending.empty()) return false;
    auto done = std::move(pending.front());
    // Removed before the callback runs, so a callback that asks for another test adds it to a
    // consistent list.
    pending.erase(pending.begin());
    done(figures);
    return true;
  }
};

}  // namespace brevanta::testing
