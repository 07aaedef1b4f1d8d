// The real parts behind the session controller's ports: the camera capture, the guest link, the join
// request and the speed test over HTTPS.
#pragma once

#include <memory>

#include "audio/guest_audio.h"
#include "link/bv_guest_link.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/camera_capture.h"
#include "session/guest_client.h"
#include "session/session_ports.h"

namespace brevanta {

class CaptureCameraPort final : public CameraPort {
public:
  CaptureCameraPort(std::shared_ptr<CameraCapture> camera, Settings& settings)
      : camera_(std::move(camera)), settings_(settings) {}

  uint64_t start(std::function<void(bool)> done) override { return camera_->start(std::move(done)); }
  void stop() override { camera_->stop(); }
  void stopIfCurrent(uint64_t token) override { camera_->stopIfCurrent(token); }
  std::string failure() const override { return camera_->failure(); }
  void setOnFrame(FrameCallback onFrame) override { camera_->setOnFrame(std::move(onFrame)); }
  void setOnFormat(std::function<void(int)> onFormat) override { camera_->setOnFormat(std::move(onFormat)); }
  void setOnFormatList(std::function<void(const std::string&)> onList) override {
    camera_->setOnFormatList(std::move(onList));
  }
  void setOnLost(std::function<void(const std::string&)> onLost) override { camera_->setOnLost(std::move(onLost)); }
  int fps() const override { return camera_->fps(); }
  std::string formatList() const override { return camera_->formatList(); }
  void setWish(int edge, int fps, int shortSide) override { camera_->setWish(edge, fps, shortSide); }
  void setOrientationWish(int orientation) override { camera_->setOrientationWish(orientation); }
  std::vector<CameraInfo> cameras() const override { return camera_->cameras(); }
  std::string cameraChoice() const override { return settings_.string(CameraCapture::kCameraKey).value_or(""); }
  void selectCamera(const std::string& id) override { camera_->selectCamera(id); }

  CameraCapture& capture() { return *camera_; }

private:
  std::shared_ptr<CameraCapture> camera_;
  Settings& settings_;
};

class GuestLinkPort final : public LinkPort {
public:
  explicit GuestLinkPort(std::shared_ptr<BVGuestLink> link) : link_(std::move(link)) {}
  ~GuestLinkPort() override { link_->stop(); }

  void start() override { link_->start(); }
  void stop() override { link_->stop(); }
  void setAudioMuted(bool muted) override { link_->setAudioMuted(muted); }
  void setVideoMuted(bool muted) override { link_->setVideoMuted(muted); }
  void setMaxVideoBitrate(int32_t bps) override { link_->setMaxVideoBitrate(bps); }
  void setVideoFPS(int32_t fps) override { link_->setVideoFPS(fps); }
  void setCameraFormats(const std::string& formats) override { link_->setCameraFormats(formats); }
  void reportMonitorMicrophone(int32_t mic, int32_t speakers) override { link_->reportMonitorMicrophone(mic, speakers); }
  void reportSpeedTestUpload(int32_t up, int32_t down) override { link_->reportSpeedTestUpload(up, down); }
  void submitVideo(PixelBufferRef picture, MediaTime time) override { link_->submitVideo(std::move(picture), time); }
  void submitAudio(const float* samples, int32_t frames) override { link_->submitAudio(samples, frames); }
  void noteProgramFrame() override { link_->noteProgramFrame(); }
  bool gatewayReached() const override { return link_->gatewayReached(); }
  void setOnState(std::function<void(BVLinkState)> f) override { link_->onState.set(std::move(f)); }
  void setOnProgramPicture(std::function<void(PixelBufferRef, uint32_t)> f) override {
    link_->onProgramPicture.set(std::move(f));
  }
  void setOnReturnAudio(std::function<void(const float*, int32_t)> f) override { link_->onReturnAudio.set(std::move(f)); }
  void setOnHostRequest(std::function<void(int32_t, int32_t, int32_t)> f) override {
    link_->onHostRequest.set(std::move(f));
  }
  void setOnHostOrientation(std::function<void(int32_t)> f) override { link_->onHostOrientation.set(std::move(f)); }
  void setOnHostMonitor(std::function<void(int32_t, int32_t)> f) override { link_->onHostMonitor.set(std::move(f)); }
  void setOnNetwork(std::function<void(double, double)> f) override { link_->onNetwork.set(std::move(f)); }
  void setOnSubscriptionRenewed(std::function<void(bool, int32_t, const std::string&)> f) override {
    link_->onSubscriptionRenewed.set(std::move(f));
  }
  void setOnMediaConnected(std::function<void()> f) override { link_->onMediaConnected.set(std::move(f)); }

  BVGuestLink& link() { return *link_; }

private:
  std::shared_ptr<BVGuestLink> link_;
};

// The audio engine. Its starts and stops are ordered by the engine's own token; this port keeps the same
// count, so that a late stop of an ended session can tell whether a newer start or stop came since.
class GuestAudioPort final : public AudioPort {
public:
  GuestAudioPort(std::shared_ptr<GuestAudio> audio, Settings& settings)
      : audio_(std::move(audio)), settings_(settings) {}

  uint64_t start(MicCallback onMic, std::function<void(bool)> done) override {
    audio_->start(std::move(onMic), std::move(done));
    return ++operation_;
  }
  void stop() override {
    ++operation_;
    audio_->stop();
  }
  void stopIfCurrent(uint64_t token) override {
    if (token == operation_) stop();
  }
  std::string failure() const override { return audio_->failure(); }
  void setMicMuted(bool muted) override { audio_->setMicMuted(muted); }
  void setOutputMuted(bool muted) override { audio_->setOutputMuted(muted); }
  void setOnLevel(std::function<void(float)> f) override { audio_->setOnLevel(std::move(f)); }
  void setOnSilence(std::function<void(bool)> f) override { audio_->setOnSilence(std::move(f)); }
  void setOnSystemAudioNeeded(std::function<void(bool)> f) override { audio_->setOnSystemAudioNeeded(std::move(f)); }
  void playReturnAudio(const float* samples, int64_t frames) override { audio_->playReturnAudio(samples, frames); }
  std::vector<MicInput> listMics() override { return GuestAudio::listMics(); }
  std::string micChoice() const override { return settings_.string(kMicChoiceKey).value_or(""); }
  void selectMic(const std::string& id) override { audio_->selectMic(id); }

  GuestAudio& engine() { return *audio_; }
  static constexpr const char* kMicChoiceKey = "brevanta.guest.mic";

private:
  std::shared_ptr<GuestAudio> audio_;
  Settings& settings_;
  uint64_t operation_ = 0;  // main thread only, as every start and stop
};

// Links over the gateway (environment: tests shorten its delays).
LinkMaker guestLinkMaker(BVGuestLinkEnvironment environment = {});
// The join request over `http`, whose queue is the controller's main queue.
JoinRequester httpJoinRequester(HttpClient& http, Settings& settings);

// Everything real, on `queue` (the program's main queue when null): the V4L2 cameras (or `cameras`), the
// audio engine, links over the gateway, the join request and the speed test over HTTPS. `http` must
// outlive the controller.
GuestClientParts standardGuestClientParts(HttpClient& http, Settings& settings, MainQueue* queue = nullptr,
                                          std::shared_ptr<CameraSystem> cameras = nullptr,
                                          GuestAudio::Options audio = {}, BVGuestLinkEnvironment link = {});

}  // namespace brevanta
