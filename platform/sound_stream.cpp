/*
 * Opens PulseAudio playback and record streams on a shared connection and moves float samples
 * between the server and the caller's callbacks. `open` hands the address of a State to libpulse,
 * whose loop thread then runs the state, write and read callbacks on it, while the opening thread
 * waits on the connection's condition variable for the stream to become ready. Where both locks
 * are held, the loop lock is taken first and `m` inside it. The end of a stream goes to the event
 * queue, and the destructor detaches the callbacks before the State is freed.
 */
#include "platform/sound_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sound_server_impl.h"

namespace brevanta {

// Passed to the libpulse callbacks as a raw pointer, so it lives on the heap at a fixed address
// and must outlast them.
struct SoundStream::State {
  // Not owned: the stream's `server_` keeps the connection, and with it this object, alive.
  SoundServer::Impl* impl = nullptr;
  pa_stream* stream = nullptr;
  SoundStream::Render render;
  SoundStream::Capture capture;
  int channels = 2;
  uint32_t rate = 48000;
  int64_t blockFrames = 480;
  std::vector<float> scratch;  // one block, for when the server offers no buffer of its own
  // Under impl->m.
  bool ready = false;
  bool ended = false;
  // Set by whichever of `onStreamState` and `setOnEnded` reports the end, so that the handler is
  // told once.
  bool endReported = false;
  std::function<void()> onEnded;
};

namespace {

using State = SoundStream::State;

void onStreamState(pa_stream* s, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(s);
  // Copied under `m` but posted after it is released; the handler then runs on the event queue and
  // not on the loop thread.
  std::function<void()> report;
  {
    std::lock_guard<std::mutex> l(st->impl->m);
    if (state == PA_STREAM_READY) {
      // The data callbacks run on this same thread, so the settled rate is theirs from now on.
      if (const pa_sample_spec* real = pa_stream_get_sample_spec(s)) st->rate = real->rate;
      st->ready = true;
    }
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      st->ended = true;
      // A stream that fails before it was ready is reported by `open` through its return value,
      // not through the handler.
      if (st->ready && !st->endReported && st->onEnded) {
        st->endReported = true;
        report = st->onEnded;
      }
    }
    // Wakes `open`, but also threads waiting in `Impl::run`, as they share this condition
    // variable; each checks its own condition again.
    st->impl->cv.notify_all();
  }
  if (report) st->impl->post(std::move(report));
}

// Rounds the request up to whole blocks: with stereo blocks of 480 frames (3840 bytes), a request
// for 5000 bytes gets two blocks, 7680 bytes.
void onWrite(pa_stream* s, size_t nbytes, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  const size_t frameBytes = sizeof(float) * static_cast<size_t>(st->channels);
  const size_t blockBytes = frameBytes * static_cast<size_t>(st->blockFrames);
  // Whole blocks only, so that the render callback always sees the same block size.
  size_t written = 0;
  while (written < nbytes) {
    void* data = nullptr;
    // In and out: the size wanted goes in, the size offered comes back and may be smaller than a
    // block. The scratch block is used then.
    size_t size = blockBytes;
    if (pa_stream_begin_write(s, &data, &size) < 0 || !data || size < blockBytes) {
      if (data) pa_stream_cancel_write(s);
      st->render(st->scratch.data(), st->blockFrames, st->channels);
      // With no free callback libpulse copies the data, so `scratch` can be filled again in the
      // next round.
      if (pa_stream_write(s, st->scratch.data(), blockBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    } else {
      st->render(static_cast<float*>(data), st->blockFrames, st->channels);
      if (pa_stream_write(s, data, blockBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    }
    written += blockBytes;
  }
}

void onRead(pa_stream* s, size_t, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  const size_t frameBytes = sizeof(float) * static_cast<size_t>(st->channels);
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    // Size 0 means that nothing is left to read, and there is then nothing to drop.
    if (pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
    // A hole (data null) is sound the server never had; it is dropped, not played as silence.
    if (data && size >= frameBytes) {
      st->capture(static_cast<const float*>(data), static_cast<int64_t>(size / frameBytes), st->channels, st->rate);
    }
    // Needed for holes too: until it is dropped, the same fragment would come back from the next
    // peek and the loop would not end.
    pa_stream_drop(s);
  }
}

}  // namespace

std::unique_ptr<SoundStream> SoundStream::playback(std::shared_ptr<SoundServer> server, const Spec& spec,
                                                   Render render, std::string* error) {
  // The empty Capture is harmless, since `open` installs only the callback for the stream's own
  // direction.
  return open(std::move(server), spec, true, std::move(render), nullptr, error);
}

std::unique_ptr<SoundStream> SoundStream::record(std::shared_ptr<SoundServer> server, const Spec& spec,
                                                 Capture capture, std::string* error) {
  return open(std::move(server), spec, false, nullptr, std::move(capture), error);
}

std::unique_ptr<SoundStream> SoundStream::open(std::shared_ptr<SoundServer> server, const Spec& spec, bool playback,
                                               Render render, Capture capture, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<SoundStream> {
    if (error) *error = why;
    return nullptr;
  };
  if (!server) return fail("no sound server");
  if (spec.channels < 1 || spec.channels > 8 || spec.rate < 8000 || spec.rate > 192000 || spec.fragmentMs < 1) {
    return fail("unsupported stream format");
  }
  SoundServer::Impl& impl = server->impl();
  // The wait below needs the loop thread to deliver the ready state, so on that thread it could
  // only time out.
  if (impl.inLoop()) return fail("stream opened on its own loop thread");

  std::unique_ptr<SoundStream> stream(new SoundStream());
  stream->server_ = server;
  stream->state_ = std::make_unique<State>();
  State& st = *stream->state_;
  st.impl = &impl;
  st.render = std::move(render);
  st.capture = std::move(capture);
  st.channels = spec.channels;
  st.rate = spec.rate;
  // 48000 Hz and 10 ms give 480 frames, 44100 Hz gives 441. The checks above keep this at 8 or
  // more, so the loop in `onWrite` always advances.
  st.blockFrames = static_cast<int64_t>(spec.rate) * spec.fragmentMs / 1000;
  st.scratch.assign(static_cast<size_t>(st.blockFrames * spec.channels), 0.0f);

  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, spec.rate, static_cast<uint8_t>(spec.channels)};
  const uint32_t fragmentBytes = static_cast<uint32_t>(st.blockFrames) * spec.channels * sizeof(float);
  pa_buffer_attr attr;
  // In these attributes the largest value leaves the choice to the server.
  attr.maxlength = static_cast<uint32_t>(-1);
  if (!playback && spec.maxBacklogMs > 0) {
    const uint32_t backlog = static_cast<uint32_t>(static_cast<int64_t>(spec.rate) * spec.maxBacklogMs / 1000) *
                             spec.channels * sizeof(float);
    // At least two fragments: a 10 ms backlog in 48000 Hz stereo would be 3840 bytes and is raised
    // to 7680.
    attr.maxlength = std::max(backlog, 2 * fragmentBytes);
  }
  const uint32_t bufferBytes =
      static_cast<uint32_t>(static_cast<int64_t>(spec.rate) * spec.bufferMs / 1000) * spec.channels * sizeof(float);
  // In 48000 Hz stereo, a `bufferMs` of 0 gives two fragments, 7680 bytes, and 40 gives 15360.
  attr.tlength = playback ? std::max(bufferBytes, 2 * fragmentBytes) : static_cast<uint32_t>(-1);
  // With 0 the server does not wait for the buffer to fill, neither at the start nor after an
  // underrun, so its read position keeps moving.
  attr.prebuf = playback && spec.framesKeepPlaces ? 0 : static_cast<uint32_t>(-1);
  attr.minreq = playback ? fragmentBytes : static_cast<uint32_t>(-1);
  attr.fragsize = playback ? static_cast<uint32_t>(-1) : fragmentBytes;
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING;
  if (spec.deviceRate) flags |= PA_STREAM_FIX_RATE;
  if (spec.dontMove) flags |= PA_STREAM_DONT_MOVE;
  const char* device = spec.device.empty() ? nullptr : spec.device.c_str();

  pa_threaded_mainloop_lock(impl.loop);
  if (pa_context_get_state(impl.context) != PA_CONTEXT_READY) {
    pa_threaded_mainloop_unlock(impl.loop);
    return fail("sound server lost");
  }
  st.stream = pa_stream_new(impl.context, spec.name.c_str(), &ss, nullptr);
  int connected = -1;
  if (st.stream) {
    // The callbacks are set before connecting, so that no state change or first data request is
    // missed.
    pa_stream_set_state_callback(st.stream, onStreamState, &st);
    if (playback) {
      pa_stream_set_write_callback(st.stream, onWrite, &st);
      connected = pa_stream_connect_playback(st.stream, device, &attr, static_cast<pa_stream_flags_t>(flags),
                                             nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(st.stream, onRead, &st);
      connected = pa_stream_connect_record(st.stream, device, &attr, static_cast<pa_stream_flags_t>(flags));
    }
  }
  // Read under the loop lock, before another call on the context can replace the error. It also
  // covers a stream that could not be created.
  std::string why = connected < 0 ? std::string(pa_strerror(pa_context_errno(impl.context))) : "";
  pa_threaded_mainloop_unlock(impl.loop);
  if (connected < 0) return fail("stream: " + why);

  {
    std::unique_lock<std::mutex> l(impl.m);
    impl.cv.wait_for(l, impl.timeout.load(), [&] { return st.ready || st.ended || impl.lost; });
    // Returning leaves this block first, so `m` is free when `stream` is destroyed and its
    // destructor takes the loop lock.
    if (!st.ready || st.ended) return fail(impl.lost ? "sound server lost" : "stream did not start");
  }
  pa_threaded_mainloop_lock(impl.loop);
  if (const pa_sample_spec* real = pa_stream_get_sample_spec(st.stream)) {
    stream->rate_ = real->rate;
    stream->channels_ = real->channels;
  }
  if (const char* dev = pa_stream_get_device_name(st.stream)) stream->device_ = dev;
  pa_threaded_mainloop_unlock(impl.loop);
  // The data callbacks read these without a lock; they only change before the first callback that uses
  // them could see a different rate (the format is fixed once the stream is ready).
  stream->blockFrames_ = st.blockFrames;
  return stream;
}

// Clearing the callbacks before disconnecting means that closing a stream does not count as its
// ending by itself, and that none of them sees the State afterwards. Taking the loop lock waits
// for a running callback; on the loop thread it is already held.
SoundStream::~SoundStream() {
  if (!state_ || !state_->stream) return;
  SoundServer::Impl& impl = *state_->impl;
  const bool inLoop = impl.inLoop();
  if (!inLoop) pa_threaded_mainloop_lock(impl.loop);
  pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
  pa_stream_set_write_callback(state_->stream, nullptr, nullptr);
  pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
  pa_stream_disconnect(state_->stream);
  pa_stream_unref(state_->stream);
  state_->stream = nullptr;
  if (!inLoop) pa_threaded_mainloop_unlock(impl.loop);
}

void SoundStream::setOnEnded(std::function<void()> onEnded) {
  SoundServer::Impl& impl = *state_->impl;
  bool now = false;
  {
    std::lock_guard<std::mutex> l(impl.m);
    state_->onEnded = onEnded;
    // The stream may have ended before a handler was set; the report is then made from here.
    if (state_->ended && !state_->endReported && onEnded) {
      state_->endReported = true;
      now = true;
    }
  }
  if (now) impl.post(std::move(onEnded));
}

bool SoundStream::ended() const {
  std::lock_guard<std::mutex> l(state_->impl->m);
  // A lost connection counts even before the stream's own state callback has run.
  return state_->ended || state_->impl->lost;
}

}  // namespace brevanta
