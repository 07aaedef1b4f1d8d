/*
 * Records the default sink's monitor and passes it to the handler as 48 kHz stereo. make()
 * connects to the sound server, registers a watcher and opens the first stream; after that, server
 * changes and an ended stream both lead back to retarget(), which decides whether to keep, replace
 * or drop the stream. One mutex guards the stream and its details, and once stop() has set the
 * stopped flag no new stream is opened.
 */
#include "audio/audio_process_tap.h"

#include <mutex>
#include <vector>

#include "platform/sound_server.h"
#include "platform/sound_stream.h"
#include "platform/stream_resampler.h"

namespace brevanta {

namespace {

constexpr uint32_t kRate = 48000;

// What one stream's data callback needs; confined to the tap's loop thread.
struct Delivery {
  AudioProcessTap::Handler handler;
  std::unique_ptr<StreamResampler> resampler;
  std::vector<float> converted;

  void deliver(const float* in, int64_t frames, int channels, uint32_t rate) {
    if (channels != 2 || frames <= 0) return;
    if (rate == kRate) {
      handler(in, frames, kRate);
      return;
    }
    // Kept from buffer to buffer for its filter state; only a new input rate replaces it.
    if (!resampler || resampler->fromRate() != rate) resampler = std::make_unique<StreamResampler>(2, rate, kRate);
    resampler->process(in, frames, converted);
    // Nothing is passed on when a buffer yields no output. The vector is interleaved, so 960
    // floats are 480 frames.
    if (!converted.empty()) handler(converted.data(), static_cast<int64_t>(converted.size() / 2), kRate);
  }
};

}  // namespace

// Shared so that callbacks can hold it weakly: one that fires after the tap is gone finds nothing
// and returns.
struct AudioProcessTap::Inner : std::enable_shared_from_this<AudioProcessTap::Inner> {
  Handler handler;
  Options options;
  std::shared_ptr<SoundServer> server;

  mutable std::mutex m;  // guards everything below; held while a stream is opened or closed
  bool stopped = false;
  std::unique_ptr<SoundStream> stream;
  std::string monitor;
  // Rate of the stream opened last; it is not cleared when that stream goes.
  uint32_t rate = 0;

  // Records the default sink's monitor unless it already does.
  bool retarget(std::string* error) {
    std::lock_guard<std::mutex> l(m);
    // A change notice may still arrive after stop(); without this check it would open a stream
    // again.
    if (stopped) return false;
    auto sink = server->sink("@DEFAULT_SINK@");
    if (!sink || sink->monitorSource.empty()) {
      stream.reset();
      monitor.clear();
      if (error) *error = sink ? "the default output has no monitor" : "no default output";
      return false;
    }
    if (stream && !stream->ended() && monitor == sink->monitorSource) return true;
    stream.reset();
    monitor.clear();
    // The first try uses the caller's choice, the second the device's own rate, for a server that
    // refuses 48 kHz.
    for (bool deviceRate : {options.deviceRate, true}) {
      SoundStream::Spec spec;
      spec.name = "Brevanta Guest echo reference";
      spec.device = sink->monitorSource;
      spec.channels = 2;
      spec.rate = kRate;
      spec.deviceRate = deviceRate;
      spec.dontMove = true;
      // An echo reference that lags the microphone is useless: never more than 100 ms behind.
      spec.maxBacklogMs = 100;
      // A new one for each stream, so resampler state from the old device cannot leak into the new
      // one's audio.
      auto delivery = std::make_shared<Delivery>();
      delivery->handler = handler;
      stream = SoundStream::record(
          server, spec,
          [delivery](const float* in, int64_t frames, int channels, uint32_t r) {
            delivery->deliver(in, frames, channels, r);
          },
          error);
      if (stream) break;
    }
    if (!stream) return false;
    monitor = sink->monitorSource;
    rate = stream->rate();
    // Inner owns the stream and the stream holds this callback; a strong pointer here would form a
    // cycle and keep both alive.
    std::weak_ptr<Inner> weak = weak_from_this();
    stream->setOnEnded([weak] {
      if (auto self = weak.lock()) self->retarget(nullptr);
    });
    return true;
  }
};

std::unique_ptr<AudioProcessTap> AudioProcessTap::make(Handler handler) {
  return make(std::move(handler), Options{}, nullptr);
}

std::unique_ptr<AudioProcessTap> AudioProcessTap::make(Handler handler, const Options& options, std::string* error) {
  auto inner = std::make_shared<Inner>();
  inner->handler = std::move(handler);
  inner->options = options;
  inner->server = SoundServer::connect(SoundRole::monitorTap, error, options.timeout);
  if (!inner->server) return nullptr;
  inner->server->setQueryTimeout(options.timeout);
  std::weak_ptr<Inner> weak = inner;
  inner->server->watch([weak](const std::vector<SoundChange>& changes, const SoundSnapshot&) {
    for (const auto& c : changes) {
      using K = SoundChange::Kind;
      if (c.kind == K::defaultSink || c.kind == K::sinkRemoved || c.kind == K::sourceRemoved) {
        if (auto self = weak.lock()) self->retarget(nullptr);
        // One call is enough for the whole batch, since retarget() asks the server for the current
        // default.
        return;
      }
    }
  });
  if (!inner->retarget(error)) return nullptr;
  std::unique_ptr<AudioProcessTap> tap(new AudioProcessTap());
  tap->inner_ = std::move(inner);
  return tap;
}

AudioProcessTap::~AudioProcessTap() { stop(); }

void AudioProcessTap::stop() {
  if (!inner_) return;
  std::unique_ptr<SoundStream> stream;
  {
    std::lock_guard<std::mutex> l(inner_->m);
    inner_->stopped = true;
    // Moved out under the lock but destroyed after it, so a retarget() waiting for the mutex can
    // go on, see the stopped flag and return.
    stream = std::move(inner_->stream);
    inner_->monitor.clear();
  }
  stream.reset();
}

std::string AudioProcessTap::monitor() const {
  std::lock_guard<std::mutex> l(inner_->m);
  return inner_->monitor;
}

uint32_t AudioProcessTap::streamRate() const {
  std::lock_guard<std::mutex> l(inner_->m);
  return inner_->rate;
}

// Also false while the default sink has no monitor, although a later change of default can bring
// the stream back.
bool AudioProcessTap::alive() const {
  std::lock_guard<std::mutex> l(inner_->m);
  return !inner_->stopped && inner_->server->alive() && inner_->stream && !inner_->stream->ended();
}

}  // namespace brevanta
