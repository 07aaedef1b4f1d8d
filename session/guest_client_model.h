// What the screens see of the session controller: its published state, told on every change, and the
// operations they call. `GuestClient` is the one implementation in the program; the interface's tests
// drive the screens with a fake of their own.
#pragma once

#include "audio/mic_input.h"
#include "platform/camera_device.h"
#include "session/guest_speed_test.h"
#include "session/phase.h"
#include "session/service_trouble.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevanta {

class ProgramScreen;

// The published fields, in their declared order.
struct GuestClientState {
  Phase phase = Phase::idle;
  bool hostPictureSeen = false;
  // While the join loop retries and no join of this session has succeeded yet: why the studio's web
  // service could not be asked (a guest who never got in has no connection to lose).
  ServiceTrouble unreachable = ServiceTrouble::none;
  std::string noAccessDetail;
  bool micSilent = false;
  bool systemAudioNeeded = false;
  float micLevel = -90.0f;  // dBFS
  std::vector<MicInput> mics;
  std::string micChoice;
  bool micOn = true;
  bool camOn = true;
  bool speakersOn = true;
  bool cameraMissing = false;
  std::optional<GuestSpeedTest> speedTestReading;
  bool speedTestRunning = false;
  std::optional<std::string> speedTestError;
  // The current link's media connection is up (its own send connection, or the host's media arrived). A
  // live link has only finished signalling: until this is set, no picture can be on its way.
  bool mediaConnected = false;
};

// Every member is called on the main thread only.
class GuestClientModel {
public:
  virtual ~GuestClientModel() = default;

  virtual const GuestClientState& state() const = 0;
  // `onChange` runs on the main thread after every assignment to a published field (also when the value
  // did not change). Returns a token for removeObserver.
  virtual int addObserver(std::function<void()> onChange) = 0;
  virtual void removeObserver(int token) = 0;

  virtual void joinRoom(const std::string& code, const std::string& name) = 0;
  virtual void leaveRoom() = 0;
  virtual void retryCamera() = 0;
  // Both device lists are read off the main thread (a sound server or a camera can take seconds to
  // answer); the new list is published when it is there, and `mics` / `cameras()` hold the last one.
  virtual void refreshMics() = 0;
  // `done` (may be empty) runs on the main thread once the list is fresh.
  virtual void refreshCameras(std::function<void()> done = nullptr) = 0;
  virtual void setMicOn(bool on) = 0;
  virtual void setCamOn(bool on) = 0;
  virtual void setSpeakersOn(bool on) = 0;
  virtual void runManualSpeedTest() = 0;

  // The audio engine's microphone choice (stored, and applied to a running engine); micChoice follows.
  virtual void selectMic(const std::string& id) = 0;
  // The owned camera: its last list, the stored choice (empty: the system default), choosing, and its
  // last failure text.
  virtual std::vector<CameraInfo> cameras() const = 0;
  virtual std::string cameraChoice() const = 0;
  virtual void selectCamera(const std::string& id) = 0;
  virtual std::string cameraFailure() const = 0;

  // The host's program picture, and the guest's own camera picture for the self view (the same
  // latest-wins holder, fed with every captured frame while the camera runs).
  virtual ProgramScreen& screen() = 0;
  virtual ProgramScreen& selfPreview() = 0;
};

}  // namespace brevanta
