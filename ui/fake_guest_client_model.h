// A session model for the screens' tests: published state set by the test, observers told on every
// change, and every operation recorded (the setters also change the state, as the controller does).
#pragma once

#include "session/guest_client_model.h"
#include "session/program_screen.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brevanta::testing {

// Screens under test read state() and are called back in the same thread, before the call that
// changed the state returns. The setters go through change(), so a click is visible on the screen
// at once. Joining, leaving and retrying the camera are only recorded: the phase moves when the
// test moves it. The public fields are written directly and tell nobody, so a test that sets one
// under a living screen follows it with change() or notify().
class FakeGuestClientModel : public GuestClientModel {
public:
  const GuestClientState& state() const override { return state_; }
  int addObserver(std::function<void()> onChange) override {
    // Tokens count up from 1 and are not reused, so a late removal cannot hit a newer observer.
    observers_[++lastToken_] = std::move(onChange);
    return lastToken_;
  }
  void removeObserver(int token) override { observers_.erase(token); }

  // Changes the published state and tells the observers.
  void change(const std::function<void(GuestClientState&)>& edit) {
    edit(state_);
    notify();
  }
  void notify() {
    // An observer may add or remove observers while it runs. The copy keeps the loop and the
    // running function valid, and the lookup skips one removed earlier in the same round; one
    // added now waits for the next.
    auto copy = observers_;
    for (auto& [token, observer] : copy)
      if (observers_.count(token)) observer();
  }
  size_t observerCount() const { return observers_.size(); }

  void joinRoom(const std::string& code, const std::string& name) override { joins.emplace_back(code, name); }
  void leaveRoom() override { ++leaves; }
  void retryCamera() override { ++cameraRetries; }
  void refreshMics() override {
    ++micRefreshes;
    if (nextMics) {
      state_.mics = *nextMics;
      // Emptied before notifying, so an observer that refreshes again does not start another
      // round.
      nextMics.reset();
      notify();
    }
  }
  void setMicOn(bool on) override { change([on](GuestClientState& s) { s.micOn = on; }); }
  void setCamOn(bool on) override { change([on](GuestClientState& s) { s.camOn = on; }); }
  void setSpeakersOn(bool on) override { change([on](GuestClientState& s) { s.speakersOn = on; }); }
  void runManualSpeedTest() override {
    ++speedTests;
    // The test stays running until the test code ends it through change().
    change([](GuestClientState& s) {
      s.speedTestRunning = true;
      s.speedTestError.reset();
    });
  }
  void selectMic(const std::string& id) override {
    micSelections.push_back(id);
    change([&id](GuestClientState& s) { s.micChoice = id; });
  }
  std::vector<CameraInfo> cameras() const override { return cameraList; }
  void refreshCameras(std::function<void()> done) override {
    ++cameraListings;
    // Observers hear of the listing before `done` does.
    notify();
    if (done) done();
  }
  std::string cameraChoice() const override { return storedCamera; }
  void selectCamera(const std::string& id) override {
    cameraSelections.push_back(id);
    storedCamera = id;
  }
  std::string cameraFailure() const override { return failure; }
  ProgramScreen& screen() override { return screen_; }
  ProgramScreen& selfPreview() override { return self_; }

  // What the test sets.
  std::vector<CameraInfo> cameraList;
  std::string storedCamera;
  std::string failure;
  std::optional<std::vector<MicInput>> nextMics;  // the list the next refreshMics finds

  // What the screens did.
  std::vector<std::pair<std::string, std::string>> joins;
  int leaves = 0;
  int cameraRetries = 0;
  int micRefreshes = 0;
  int speedTests = 0;
  mutable int cameraListings = 0;
  std::vector<std::string> micSelections;
  std::vector<std::string> cameraSelections;

private:
  GuestClientState state_;
  std::map<int, std::function<void()>> observers_;
  int lastToken_ = 0;
  ProgramScreen screen_;
  ProgramScreen self_;
};

}  // namespace brevanta::testing
