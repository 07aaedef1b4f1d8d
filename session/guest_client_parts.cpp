/*
 * Builds the parts a guest session runs on by wrapping the concrete camera, audio engine, link,
 * join request and speed test in the controller's ports. One main queue and one settings store are
 * handed to the parts that need them. Links and join requests are supplied as factories, so
 * nothing connects until the controller calls them.
 */
#include "session/guest_client_parts.h"

#include "session/speed_tester.h"

namespace brevanta {

// The environment is captured by value, so every link made later starts from the same settings.
LinkMaker guestLinkMaker(BVGuestLinkEnvironment environment) {
  return [environment](std::shared_ptr<BVLinkRoom> room, const std::string& name, const std::string& tag) {
    return std::make_shared<GuestLinkPort>(BVGuestLink::initWithRoom(std::move(room), name, tag, environment));
  };
}

JoinRequester httpJoinRequester(HttpClient& http, Settings& settings) {
  // Both lambdas hold plain references, so `http` and `settings` must outlive the requester, and
  // `http` also each cancel function it returned.
  return [&http, &settings](const std::string& code, const std::string& name,
                            std::function<void(JoinOutcome)> done) -> std::function<void()> {
    const HttpClient::RequestId id = requestJoin(http, settings, code, name, std::move(done));
    return [&http, id] {
      // A zero id means there is no request to cancel.
      if (id) http.cancel(id);
    };
  };
}

GuestClientParts standardGuestClientParts(HttpClient& http, Settings& settings, MainQueue* queue,
                                          std::shared_ptr<CameraSystem> cameras, GuestAudio::Options audio,
                                          BVGuestLinkEnvironment link) {
  MainQueue& main = queue ? *queue : MainQueue::shared();
  GuestClientParts parts;
  parts.mainQueue = &main;
  parts.settings = &settings;
  CameraCapture::Options cameraOptions;
  cameraOptions.system = std::move(cameras);
  cameraOptions.settings = &settings;
  cameraOptions.mainQueue = &main;
  parts.camera = std::make_shared<CaptureCameraPort>(CameraCapture::create(cameraOptions), settings);
  // Only gaps are filled: a queue or settings store already set in `audio` stays.
  if (!audio.main) audio.main = &main;
  if (!audio.settings) audio.settings = &settings;
  // Set unconditionally, overriding the caller's value.
  audio.referenceOnOwnThread = true;
  parts.audio = std::make_shared<GuestAudioPort>(GuestAudio::make(audio), settings);
  parts.makeLink = guestLinkMaker(std::move(link));
  parts.requestJoin = httpJoinRequester(http, settings);
  parts.runSpeedTest = httpSpeedTester(main, settings);
  return parts;
}

}  // namespace brevanta
