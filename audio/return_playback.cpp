/*
 * Buffers stereo audio from a network-timed writer and hands it out in the block sizes a sound
 * server asks for. playReturnAudio copies into a circular buffer and cuts it back when too much
 * piles up; renderReturnAudio takes frames out, waiting for 80 ms before it starts and reading
 * slightly fast while too much is held. ringLock_ guards the positions, counters and flags both
 * sides share, whereas lastLeft_ and lastRight_ belong to the render side and carry the last
 * sample from block to block for the fades. attachPlayback connects the rendering to a sound
 * server stream.
 */
#include "audio/return_playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/audio_log.h"
#include "platform/sound_stream.h"

namespace brevanta {

// The report period starts at construction, so the first report comes with the first write at
// least five seconds later. The clock is held by reference and must outlive this object.
ReturnPlayback::ReturnPlayback(const Clock& clock) : clock_(clock), lastReport_(clock.nowSeconds()) {}

void ReturnPlayback::playReturnAudio(const float* x, int64_t n) {
  if (n < 1 || !x) return;
  char report[256];
  report[0] = '\0';
  {
    std::lock_guard<std::mutex> l(ringLock_);
    playedFrames_ += n;
    const double now = clock_.nowSeconds();
    // filled_ is read before this block is copied in, while playedFrames_ already counts it: two
    // writes of 960 frames with a report due on the second give 1920 frames but 20 ms held.
    if (now - lastReport_ >= 5.0) {
      // Formatted here so that the figures belong together; written once the lock is released.
      std::snprintf(report, sizeof report,
                    "Brevanta Guest: return sound %d frames in %.0fs, %d dry spells, %d ms held, %d ms caught up, "
                    "%d cut back",
                    static_cast<int>(playedFrames_), now - lastReport_, static_cast<int>(underruns_),
                    static_cast<int>(filled_ / 96), static_cast<int>(caughtUp_ / 48), static_cast<int>(trims_));
      trims_ = playedFrames_ = underruns_ = caughtUp_ = 0;
      lastReport_ = now;
    }
    const int64_t total = 2 * n;
    int64_t done = 0;
    while (done < total) {
      // A full ring gives up its oldest half second. At least 48,000 samples then remain, so the
      // trim below always follows and sets readFraction_ right.
      if (filled_ == kRingSamples) {
        readAt_ = (readAt_ + kRingSamples / 2) % kRingSamples;
        filled_ -= kRingSamples / 2;
        blendPending_ = true;
        continue;
      }
      const int64_t at = (readAt_ + filled_) % kRingSamples;
      // A run ends at the end of the input, the physical end of the ring or the end of the free
      // space. All three are even, so a left and right pair is never split.
      const int64_t run = std::min({total - done, kRingSamples - at, kRingSamples - filled_});
      std::memcpy(ring_.data() + at, x + done, static_cast<size_t>(run) * sizeof(float));
      filled_ += run;
      done += run;
    }
    // Keeps the newest 80 ms: 12,001 frames are 24,002 samples, just over the limit, and 7,680
    // stay. The old fraction belonged to the position left behind, and the jump needs a blend.
    if (filled_ > kTrimAbove) {
      readAt_ = (readAt_ + filled_ - kTarget) % kRingSamples;
      filled_ = kTarget;
      readFraction_ = 0.0;
      blendPending_ = true;
      ++trims_;
    }
  }
  if (report[0]) audioLogLine(report);
}

int ReturnPlayback::renderReturnAudio(int64_t n, float* const* buffers, int count) {
  if (n <= 0) return 0;
  // Without both outputs the ring, the fade state and the played callback are left alone.
  if (count < 2 || !buffers || !buffers[0] || !buffers[1]) {
    for (int b = 0; buffers && b < count; ++b) {
      if (buffers[b]) std::fill(buffers[b], buffers[b] + n, 0.0f);
    }
    return 0;
  }
  float* left = buffers[0];
  float* right = buffers[1];
  int64_t g = 0;
  bool fadeIn = false;
  std::shared_ptr<const Played> played;
  {
    std::unique_lock<std::mutex> l(ringLock_);
    // The copied pointer keeps the callback alive after the lock is released, even if setPlayed
    // replaces it meanwhile.
    played = played_;
    if (outputMuted_.load(std::memory_order_relaxed)) {
      const int64_t k = std::min(filled_, 2 * n);
      readAt_ = (readAt_ + k) % kRingSamples;
      filled_ -= k;
      // Sound after unmuting must gather 80 ms again, and it fades in from zero because the last
      // samples are cleared below.
      primed_ = false;
      blendPending_ = true;
      l.unlock();
      std::fill(left, left + n, 0.0f);
      std::fill(right, right + n, 0.0f);
      lastLeft_ = lastRight_ = 0.0f;
      return 0;
    }
    bool read = true;
    if (!primed_) {
      if (filled_ < kTarget) {
        read = false;
      } else {
        primed_ = true;
        blendPending_ = true;
      }
    }
    if (read) {
      const int64_t excess = filled_ - kTarget;
      // Catching up starts above 120 ms held. A fraction left from the previous block then keeps
      // it going down towards the target, so the speed does not flip around the threshold.
      const bool catchUp = excess > kCatchUpAbove || (readFraction_ > 0.0 && filled_ != kTarget && excess >= 0);
      if (catchUp) {
        // An excess of 3,842 samples gives a step of about 1.012: 480 output frames use 485 ring
        // frames and leave a fraction of about 0.76. The 2 % cap is reached at an excess of 7,680
        // samples.
        const double step = 1.0 + std::min(0.02, static_cast<double>(excess) / 96000.0 * 0.2 + 0.004);
        const int64_t ringFrames = kRingSamples / 2;
        const int64_t baseFrame = readAt_ / 2;
        double u = readFraction_;
        while (g < n) {
          const int64_t q = static_cast<int64_t>(std::floor(u));
          // Interpolation reads frames q and q + 1, so q + 2 whole frames must be held.
          if (filled_ < 2 * q + 4) break;
          const int64_t a = 2 * ((baseFrame + q) % ringFrames);
          const int64_t b = 2 * ((baseFrame + q + 1) % ringFrames);
          const float t = static_cast<float>(u - static_cast<double>(q));
          left[g] = ring_[a] + (ring_[b] - ring_[a]) * t;
          right[g] = ring_[a + 1] + (ring_[b + 1] - ring_[a + 1]) * t;
          u += step;
          ++g;
        }
        const int64_t c = std::min(static_cast<int64_t>(std::floor(u)), filled_ / 2);
        readAt_ = (readAt_ + 2 * c) % kRingSamples;
        filled_ -= 2 * c;
        readFraction_ = g == n ? u - static_cast<double>(c) : 0.0;
        caughtUp_ += std::max<int64_t>(c - g, 0);
      } else {
        readFraction_ = 0.0;
        while (g < n && filled_ > 0) {
          const int64_t run = std::min({n - g, filled_ / 2, (kRingSamples - readAt_) / 2});
          const float* src = ring_.data() + readAt_;
          for (int64_t i = 0; i < run; ++i) {
            left[g + i] = src[2 * i];
            right[g + i] = src[2 * i + 1];
          }
          g += run;
          readAt_ = (readAt_ + 2 * run) % kRingSamples;
          filled_ -= 2 * run;
        }
      }
      // Clearing primed_ makes a dry spell count once, however many blocks it lasts. A block that
      // empties the ring exactly is not counted; the next one is.
      if (g < n) {
        primed_ = false;
        readFraction_ = 0.0;
        ++underruns_;
      }
      if (g > 0 && blendPending_) {
        blendPending_ = false;
        fadeIn = true;
      }
    }
  }
  if (fadeIn) {
    // Blends from the last sample played rather than from silence, which also smooths the jump
    // after a trim.
    const int64_t e = std::min<int64_t>(g, kFade);
    for (int64_t i = 1; i <= e; ++i) {
      const float w = static_cast<float>(i) / static_cast<float>(e);
      left[i - 1] = left[i - 1] * w + lastLeft_ * (1.0f - w);
      right[i - 1] = right[i - 1] * w + lastRight_ * (1.0f - w);
    }
  }
  // With 100 frames found for a block of 512, frames 36 to 99 fade down to zero and the rest is
  // silence.
  if (g > 0 && g < n) {
    const int64_t f = std::min<int64_t>(g, kFade);
    for (int64_t i = 1; i <= f; ++i) {
      const float w = 1.0f - static_cast<float>(i) / static_cast<float>(f);
      left[g - f + i - 1] *= w;
      right[g - f + i - 1] *= w;
    }
    std::fill(left + g, left + n, 0.0f);
    std::fill(right + g, right + n, 0.0f);
  } else if (g == 0) {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    // Nothing came after sound: the last sample is held and faded to zero, so a following empty
    // block is plain silence.
    if (lastLeft_ != 0.0f || lastRight_ != 0.0f) {
      const int64_t e = std::min<int64_t>(n, kFade);
      for (int64_t i = 1; i <= e; ++i) {
        const float w = 1.0f - static_cast<float>(i) / static_cast<float>(e);
        left[i - 1] = lastLeft_ * w;
        right[i - 1] = lastRight_ * w;
      }
    }
  }
  lastLeft_ = left[n - 1];
  lastRight_ = right[n - 1];
  if (played && *played) (*played)(left, right, n);
  return 0;
}

void ReturnPlayback::renderInterleaved(float* out, int64_t frames, int channels) {
  for (int64_t at = 0; at < frames;) {
    // planar_ has room for 4,096 frames per side, so 4,500 frames take passes of 4,096 and 404,
    // each with its own played callback.
    const int64_t n = std::min(frames - at, kMaxBlock);
    float* planes[2] = {planar_.data(), planar_.data() + kMaxBlock};
    renderReturnAudio(n, planes, 2);
    float* o = out + at * channels;
    for (int64_t i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) o[i * channels + c] = c == 1 ? planes[1][i] : planes[0][i];
    }
    at += n;
  }
}

void ReturnPlayback::setPlayed(Played played) {
  // Allocated before the lock is taken, so the render thread does not wait for it.
  auto p = std::make_shared<const Played>(std::move(played));
  std::lock_guard<std::mutex> l(ringLock_);
  played_ = std::move(p);
}

// lastLeft_ and lastRight_ stay untouched because they belong to the render thread; priming again
// requests the blend from them.
void ReturnPlayback::reset() {
  std::lock_guard<std::mutex> l(ringLock_);
  readFraction_ = 0.0;
  readAt_ = 0;
  filled_ = 0;
  primed_ = false;
}

ReturnPlayback::State ReturnPlayback::state() const {
  std::lock_guard<std::mutex> l(ringLock_);
  // The values are matched by position, so their order must follow the fields of State.
  return {readAt_, filled_, underruns_, caughtUp_, trims_, playedFrames_, primed_, blendPending_, readFraction_};
}

std::unique_ptr<SoundStream> ReturnPlayback::attachPlayback(const std::shared_ptr<ReturnPlayback>& playback,
                                                            std::shared_ptr<SoundServer> server,
                                                            const std::string& device, std::string* error) {
  SoundStream::Spec spec;
  spec.name = "Brevanta Guest return";
  spec.device = device;
  spec.channels = 2;
  // What the render thread hands the speaker reference is what plays, frame for frame against the
  // microphone, even after the render thread was held up.
  spec.framesKeepPlaces = true;
  // Four blocks at the server: a render thread held up for less than 30 ms does not leave the speakers
  // without sound, and the sink is asked for a latency of 10 ms instead of the least it can do (half a
  // millisecond, waking it and every monitor recorded from it 2,000 times a second).
  spec.bufferMs = 40;
  std::weak_ptr<ReturnPlayback> weak = playback;
  return SoundStream::playback(
      std::move(server), spec,
      [weak](float* out, int64_t frames, int channels) {
        // The locked pointer keeps the playback alive until this block is done.
        if (auto self = weak.lock()) {
          self->renderInterleaved(out, frames, channels);
        } else {
          std::fill(out, out + frames * channels, 0.0f);
        }
      },
      error);
}

}  // namespace brevanta
