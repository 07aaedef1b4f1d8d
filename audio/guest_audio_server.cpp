// The engine's side of the sound server: the control connection and its change watch, our copy of
// module-echo-cancel, and the streams of one run.
#include <algorithm>

#include "audio/audio_log.h"
#include "audio/guest_audio.h"
#include "audio/guest_audio_engine.h"
#include "audio/return_playback.h"
#include "platform/settings.h"

namespace brevanta {

namespace {

constexpr const char* kEchoCancelModule = "module-echo-cancel";

bool isOurEchoCancel(const SoundServer::Module& m) {
  return m.name == kEchoCancelModule &&
         m.argument.find(std::string("source_name=") + kEchoCancelSourceName) != std::string::npos;
}

}  // namespace

bool GuestAudio::ensureControl() {
  if (controlServer_ && controlServer_->alive()) return true;
  std::string error;
  controlServer_ = SoundServer::connect(SoundRole::control, &error, options_.serverTimeout);
  if (!controlServer_) return false;
  controlServer_->setQueryTimeout(options_.serverTimeout);
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  controlServer_->watch([weak](const std::vector<SoundChange>& changes, const SoundSnapshot&) {
    if (auto self = weak.lock()) self->watchChanges(changes);
  });
  return true;
}

void GuestAudio::watchChanges(const std::vector<SoundChange>& changes) {
  using K = SoundChange::Kind;
  bool relevant = false;
  {
    std::lock_guard<std::mutex> l(watchLock_);
    for (const auto& c : changes) {
      if (isOurDevice(c.name)) continue;
      if (c.kind == K::defaultSink || c.kind == K::defaultSource) relevant = true;
      if ((c.kind == K::sinkRemoved || c.kind == K::sourceRemoved) &&
          std::find(watched_.begin(), watched_.end(), c.name) != watched_.end()) {
        relevant = true;
      }
    }
  }
  if (!relevant) return;
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  const uint64_t id = engineId_.load();
  main_.post([weak, id] {
    if (auto self = weak.lock()) self->configurationChanged(id);
  });
}

void GuestAudio::updateWatched() {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty() && !isOurDevice(n)) names.push_back(n);
  };
  if (engine_->capture) add(engine_->capture->device());
  if (engine_->playback) add(engine_->playback->device());
  add(engine_->sourceMaster);
  add(engine_->sinkMaster);
  std::lock_guard<std::mutex> l(watchLock_);
  watched_ = std::move(names);
}

void GuestAudio::unloadStaleEchoCancel() {
  if (!controlServer_) return;
  if (auto modules = controlServer_->modules()) {
    for (const auto& m : *modules) {
      if (isOurEchoCancel(m)) controlServer_->unloadModule(m.index);
    }
  }
  engine_->echoModule.reset();
  engine_->sourceMaster.clear();
  engine_->sinkMaster.clear();
}

bool GuestAudio::loadEchoCancel(std::string* error) {
  if (!controlServer_) {
    *error = "no sound server";
    return false;
  }
  auto info = controlServer_->serverInfo();
  if (!info) {
    *error = "the sound server does not answer";
    return false;
  }
  std::string argument = std::string("aec_method=webrtc aec_args=\"analog_gain_control=0\" rate=48000 source_name=") +
                         kEchoCancelSourceName + " sink_name=" + kEchoCancelSinkName;
  std::string source = isOurDevice(info->defaultSource) ? "" : info->defaultSource;
  std::string sink = isOurDevice(info->defaultSink) ? "" : info->defaultSink;
  if (!source.empty()) argument += " source_master=" + source;
  if (!sink.empty()) argument += " sink_master=" + sink;
  auto index = controlServer_->loadModule(kEchoCancelModule, argument, error);
  if (!index) return false;
  engine_->echoModule = *index;
  engine_->sourceMaster = source;
  engine_->sinkMaster = sink;
  return true;
}

bool GuestAudio::mastersStale() {
  if (!engine_->echoModule || !controlServer_) return false;
  auto info = controlServer_->serverInfo();
  if (!info) return false;
  return (!isOurDevice(info->defaultSource) && info->defaultSource != engine_->sourceMaster) ||
         (!isOurDevice(info->defaultSink) && info->defaultSink != engine_->sinkMaster);
}

bool GuestAudio::ensurePlayback(std::string* error) {
  const std::string device = voiceProcessing_ && !separateMic_ ? kEchoCancelSinkName : "";
  if (engine_->playback && !engine_->playback->ended() && engine_->playbackDevice == device) return true;
  engine_->playback.reset();
  if (!engine_->playbackServer || !engine_->playbackServer->alive()) {
    engine_->playbackServer = SoundServer::connect(SoundRole::playback, error, options_.serverTimeout);
    if (!engine_->playbackServer) return false;
    engine_->playbackServer->setQueryTimeout(options_.serverTimeout);
  }
  engine_->playback = ReturnPlayback::attachPlayback(playback_, engine_->playbackServer, device, error);
  if (!engine_->playback) return false;
  engine_->playbackDevice = device;
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  const uint64_t id = engine_->id;
  MainQueue* main = &main_;
  engine_->playback->setOnEnded([weak, id, main] {
    main->post([weak, id] {
      if (auto self = weak.lock()) self->configurationChanged(id);
    });
  });
  return true;
}

bool GuestAudio::openCapture(std::string* error) {
  const bool separate = separateMic_;
  const SoundRole role = separate ? SoundRole::microphone : SoundRole::capture;
  if (!engine_->captureServer || !engine_->captureServer->alive() || engine_->captureServer->role() != role) {
    engine_->captureServer = SoundServer::connect(role, error, options_.serverTimeout);
    if (!engine_->captureServer) return false;
    engine_->captureServer->setQueryTimeout(options_.serverTimeout);
  }
  SoundStream::Spec spec;
  spec.name = "Brevanta Guest microphone";
  // A microphone that fell behind in a busy moment catches up instead of lagging for the whole session.
  spec.maxBacklogMs = 200;
  if (separate) {
    // The chosen microphone alone, as mono at 48 kHz; it ends with its device, so that its removal is seen.
    spec.device = settings_.string(kMicSetting).value_or("");
    spec.channels = 1;
    spec.dontMove = true;
  } else {
    spec.device = voiceProcessing_ ? kEchoCancelSourceName : "";
    spec.dontMove = voiceProcessing_.load();
    // The input as it is: every channel (for the channel scan) at its own rate (converted here).
    auto device = controlServer_ ? controlServer_->source(spec.device.empty() ? "@DEFAULT_SOURCE@" : spec.device)
                                 : std::nullopt;
    if (!device) {
      *error = spec.device.empty() ? "no default input" : "no input " + spec.device;
      return false;
    }
    spec.channels = std::clamp(device->channels, 1, 8);
    spec.rate = device->rate ? device->rate : 48000;
    spec.deviceRate = true;
  }
  // The stream goes on the control queue before the engine does (the destructor tears it down), and no
  // delivery runs once it has gone: the delivering thread takes no hold on the engine. Were it to hold
  // one, it could be the last: the engine's teardown would then run inside the delivery and wait for the
  // control queue, whose stop of this stream waits for the delivery to return.
  engine_->capture = SoundStream::record(
      engine_->captureServer, spec,
      [this](const float* in, int64_t frames, int channels, uint32_t rate) {
        handleMicBuffer(in, frames, channels, static_cast<double>(rate));
      },
      error);
  if (!engine_->capture) return false;
  engine_->captureDevice = spec.device;
  std::weak_ptr<GuestAudio> weak = weak_from_this();
  const uint64_t id = engine_->id;
  MainQueue* main = &main_;
  engine_->capture->setOnEnded([weak, id, main] {
    main->post([weak, id] {
      if (auto self = weak.lock()) self->configurationChanged(id);
    });
  });
  return true;
}

void GuestAudio::stopStreams() {
  engine_->capture.reset();
  engine_->playback.reset();
  streamsRunning_ = false;
}

std::string GuestAudio::defaultOutputDescription() {
  if (!controlServer_) return "unknown";
  auto sink = controlServer_->sink("@DEFAULT_SINK@");
  if (!sink) return "unknown";
  const std::string name = sink->description.empty() ? "?" : sink->description;
  return name + " at " + std::to_string(sink->rate) + " Hz";
}

}  // namespace brevanta
