// What the session controller needs of the devices, the link and the web service, each behind a small
// interface: the program plugs in the real camera, audio engine, guest link and HTTP requests
// (guest_client_parts.h); the controller's tests plug in fakes they drive step by step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mic_input.h"
#include "link/bv_guest_link.h"
#include "link/bv_link_room.h"
#include "platform/camera_device.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "session/join_request.h"

namespace brevanta {

// The camera. Starts and stops are ordered by an operation token, as the audio engine's are.
class CameraPort {
public:
  using FrameCallback = std::function<void(const PixelBufferRef& frame, MediaTime presentationTime)>;

  virtual ~CameraPort() = default;
  // Asks for a start and returns its token; `done(ok)` runs once, on any thread; on false, failure() says
  // why (a start overtaken by a later stop answers false without a failure).
  virtual uint64_t start(std::function<void(bool ok)> done) = 0;
  // Clears the frame callback and stops.
  virtual void stop() = 0;
  // Stops only while `token` is still the newest operation: an ended session's late stop leaves a newer
  // session's camera alone.
  virtual void stopIfCurrent(uint64_t token) = 0;
  virtual std::string failure() const = 0;

  virtual void setOnFrame(FrameCallback onFrame) = 0;             // camera queue
  virtual void setOnFormat(std::function<void(int fps)> onFormat) = 0;                       // main queue
  virtual void setOnFormatList(std::function<void(const std::string& list)> onFormatList) = 0;  // main queue
  // The camera went away while running, with the failure text; main queue.
  virtual void setOnLost(std::function<void(const std::string& failure)> onLost) = 0;
  virtual int fps() const = 0;
  virtual std::string formatList() const = 0;
  virtual void setWish(int edge, int fps, int shortSide) = 0;  // any thread
  virtual void setOrientationWish(int orientation) = 0;

  virtual std::vector<CameraInfo> cameras() const = 0;
  virtual std::string cameraChoice() const = 0;
  virtual void selectCamera(const std::string& id) = 0;
};

// The audio engine.
class AudioPort {
public:
  // Interleaved stereo 48 kHz float blocks from the microphone, on the engine's input thread.
  using MicCallback = std::function<void(const float* samples, int64_t frames)>;

  virtual ~AudioPort() = default;
  // Asks for a start and returns its token; `done(ok)` runs once, on any thread; on false, failure().
  virtual uint64_t start(MicCallback onMic, std::function<void(bool ok)> done) = 0;
  virtual void stop() = 0;
  // Stops only while `token` is still the newest operation.
  virtual void stopIfCurrent(uint64_t token) = 0;
  virtual std::string failure() const = 0;

  virtual void setMicMuted(bool muted) = 0;
  virtual void setOutputMuted(bool muted) = 0;
  virtual void setOnLevel(std::function<void(float dBFS)> onLevel) = 0;                 // main queue
  virtual void setOnSilence(std::function<void(bool silent)> onSilence) = 0;            // main queue
  virtual void setOnSystemAudioNeeded(std::function<void(bool needed)> onNeeded) = 0;   // any thread
  // The return mix into the playback ring, on the link's receive thread.
  virtual void playReturnAudio(const float* samples, int64_t frames) = 0;

  virtual std::vector<MicInput> listMics() = 0;
  virtual std::string micChoice() const = 0;
  virtual void selectMic(const std::string& id) = 0;
};

// One entry into a room: the guest link as the controller uses it.
class LinkPort {
public:
  virtual ~LinkPort() = default;
  virtual void start() = 0;
  virtual void stop() = 0;

  virtual void setAudioMuted(bool muted) = 0;
  virtual void setVideoMuted(bool muted) = 0;
  virtual void setMaxVideoBitrate(int32_t bps) = 0;
  virtual void setVideoFPS(int32_t fps) = 0;
  virtual void setCameraFormats(const std::string& formats) = 0;
  virtual void reportMonitorMicrophone(int32_t mic, int32_t speakers) = 0;
  virtual void reportSpeedTestUpload(int32_t upload, int32_t download) = 0;

  virtual void submitVideo(PixelBufferRef picture, MediaTime time) = 0;
  virtual void submitAudio(const float* interleavedStereo, int32_t frames) = 0;
  virtual void noteProgramFrame() = 0;
  // The gateway took the link's connection (read when the link is lost).
  virtual bool gatewayReached() const = 0;

  virtual void setOnState(std::function<void(BVLinkState)> onState) = 0;
  virtual void setOnProgramPicture(std::function<void(PixelBufferRef, uint32_t)> onPicture) = 0;
  virtual void setOnReturnAudio(std::function<void(const float*, int32_t)> onReturnAudio) = 0;
  virtual void setOnHostRequest(std::function<void(int32_t, int32_t, int32_t)> onRequest) = 0;
  virtual void setOnHostOrientation(std::function<void(int32_t)> onOrientation) = 0;
  virtual void setOnHostMonitor(std::function<void(int32_t, int32_t)> onMonitor) = 0;
  virtual void setOnNetwork(std::function<void(double, double)> onNetwork) = 0;
  // A program (true) or return subscription was made again: attempt in a row, why the previous one failed.
  virtual void setOnSubscriptionRenewed(std::function<void(bool, int32_t, const std::string&)> onRenewed) = 0;
  // The link's own media connection came up (any thread).
  virtual void setOnMediaConnected(std::function<void()> onConnected) = 0;
};

using LinkMaker =
    std::function<std::shared_ptr<LinkPort>(std::shared_ptr<BVLinkRoom> room, const std::string& name,
                                            const std::string& tag)>;

// Asks the web service to let the guest in; `done` runs on the main queue unless the returned cancel
// function ran first.
using JoinRequester = std::function<std::function<void()>(const std::string& code, const std::string& name,
                                                          std::function<void(JoinOutcome)> done)>;

struct SpeedFigures {
  double uploadBps = 0;
  double downloadBps = 0;
};
// Runs one speed test; `done` runs on the main queue with the figures, or none when the test failed.
using SpeedTester = std::function<void(std::function<void(std::optional<SpeedFigures>)> done)>;

}  // namespace brevanta
