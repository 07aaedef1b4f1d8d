/*
 * Encodes pictures on one worker thread per session. encodeFrame puts a picture in a single slot;
 * the worker's loop takes it out, applies a pending rate change, converts the picture if the
 * encoder needs another format or size, encodes it and calls the output. Caller and worker meet in
 * Shared, whose mutex guards the slot, the rate and the failure state and is released before a
 * callback runs. create opens the encoder before it starts the thread; repeated encoder errors or
 * a failed reopen end the loop through giveUp.
 */
#include "platform/video_compression_session.h"

#include "platform/clock.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/pixel_transfer.h"
#include "platform/codec_worker.h"
#include "platform/video_encoder_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brevanta {

// Returns the tighter of the two limits in frames, or 0 when neither is set. 2.5 seconds at 30 fps
// is 75 frames, so a maxKeyFrameInterval of 60 wins; 0.01 seconds floors to 0 and is raised to 1,
// because 0 would mean no limit.
int effectiveKeyFrameInterval(const VideoCompressionSettings& s) {
  int frames = s.maxKeyFrameInterval > 0 ? s.maxKeyFrameInterval : 0;
  if (s.maxKeyFrameIntervalSeconds > 0 && s.fps > 0) {
    const double bySeconds = std::floor(s.maxKeyFrameIntervalSeconds * s.fps);
    const int limit = static_cast<int>(std::clamp(bySeconds, 1.0, 1e6));
    frames = frames > 0 ? std::min(frames, limit) : limit;
  }
  return frames;
}

namespace {

struct EncodeJob {
  PixelBufferRef picture;
  MediaTime pts;
  bool forceKey = false;
};

}  // namespace

// settings is filled in before the worker starts and not changed afterwards, so both sides read it
// without the lock.
struct VideoCompressionSession::Shared : CodecWorker<EncodeJob, VideoCompressionSession::Output> {
  VideoRateControl rate;
  bool rateChanged = false;
  bool hasFailed = false;
  Failure failure;
  VideoCompressionSettings settings;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> reopened{0};

  void run(std::unique_ptr<VideoEncoderBackend> backend, VideoEncoderOpener open);
  void giveUp();
};

namespace {

bool sameRate(const VideoRateControl& a, const VideoRateControl& b) {
  return a.bitrate == b.bitrate && a.constant == b.constant && a.dataRateLimitBytes == b.dataRateLimitBytes;
}

}  // namespace

// Moves the callback out under the lock and calls it after unlocking, so the owner may call back
// into the session. hasFailed makes a second call return early, and a session that is already
// stopping drops the callback uncalled.
void VideoCompressionSession::Shared::giveUp() {
  Failure report;
  {
    std::lock_guard lock(m);
    if (hasFailed) return;
    hasFailed = true;
    waiting.reset();
    if (!stopping) report = std::move(failure);
    failure = nullptr;
  }
  if (report) report();
}

void VideoCompressionSession::Shared::run(std::unique_ptr<VideoEncoderBackend> backend, VideoEncoderOpener open) {
  PixelTransfer transfer;
  std::optional<PixelBufferPool> pool;
  std::map<int64_t, MediaTime> inFlight;
  int64_t nextIndex = 0;
  bool keyOwed = false;  // a forced key frame whose picture never reached the encoder
  int failuresInARow = 0;
  // Only when the encoder cannot take a new bitrate while running: the rate it was last opened with, the
  // one it should have, and when it was last reopened.
  VideoRateControl running = settings.rate;
  std::optional<VideoRateControl> reopenFor;
  // One interval in the past, so the first reopen does not have to wait.
  int64_t lastReopenNanos = Clock::system().nowNanos() - kReopenIntervalNanos;
  for (;;) {
    EncodeJob job;
    std::optional<VideoRateControl> newRate;
    {
      std::unique_lock lock(m);
      // A new rate alone does not wake the worker; it is picked up together with the next picture.
      cv.wait(lock, [&] { return stopping || hasFailed || waiting.has_value(); });
      if (stopping || hasFailed) break;
      job = std::move(*waiting);
      waiting.reset();
      busy = true;
      if (rateChanged) newRate = rate;
      rateChanged = false;
    }
    if (newRate) {
      if (backend->setRateControl(*newRate)) {
        running = *newRate;
        reopenFor.reset();
      } else {
        reopenFor = *newRate;
      }
    }
    if (reopenFor) {
      // A reopen costs a key frame: small changes are left alone, and larger ones wait out the interval.
      const double change = std::abs(static_cast<double>(reopenFor->bitrate) / std::max(1, running.bitrate) - 1);
      const int64_t now = Clock::system().nowNanos();
      // The comparison is with the rate the encoder really runs at, so small steps add up: from
      // 1,000,000 a request for 1,100,000 is 10 % and is forgotten, a later 1,200,000 is 20 % and
      // counts. Within the interval reopenFor stays set and is tried again with each picture.
      if (sameRate(*reopenFor, running) || change < kReopenMinChange) {
        reopenFor.reset();
      } else if (now - lastReopenNanos >= kReopenIntervalNanos) {
        VideoCompressionSettings next = settings;
        next.rate = *reopenFor;
        backend.reset();
        backend = open(next);
        lastReopenNanos = now;
        running = *reopenFor;
        reopenFor.reset();
        reopened.fetch_add(1);
        // Pictures still inside the closed encoder will not come out, so their times are dropped.
        inFlight.clear();
        if (!backend) {
          failed.fetch_add(1);
          job.picture.reset();
          giveUp();
          break;
        }
      }
    }

    const PixelBuffer* input = job.picture.get();
    PixelBufferRef converted;
    if (input->format() != backend->inputFormat() || input->width() != settings.width ||
        input->height() != settings.height) {
      // Made at the first picture that needs converting, then kept, also across reopens.
      if (!pool) pool.emplace(backend->inputFormat(), settings.width, settings.height, 2);
      converted = pool->buffer();
      if (!converted || !transfer.transfer(*input, *converted)) input = nullptr;
      else input = converted.get();
    }

    EncodedVideoFrame frame;
    bool delivered = false;
    const bool forceKey = job.forceKey || keyOwed;
    // Cleared only by a successful encode, so a key frame request survives a failed conversion or
    // encode and passes to the next picture.
    keyOwed = forceKey;
    if (input) {
      const int64_t index = nextIndex++;
      inFlight[index] = job.pts;
      int64_t outIndex = -1;
      if (backend->encode(*input, index, forceKey, frame.data, outIndex, frame.keyFrame)) {
        keyOwed = false;
        failuresInARow = 0;
        auto it = inFlight.find(outIndex);
        // Success with empty data means no output yet. The output may belong to an earlier
        // picture, so its time is looked up by index: with 3, 4 and 5 in flight, output 4 takes
        // the time of 4, removes 3 and 4 and leaves 5.
        if (!frame.data.empty() && it != inFlight.end()) {
          frame.presentationTime = it->second;
          delivered = true;
          inFlight.erase(inFlight.begin(), std::next(it));
        }
      } else {
        failed.fetch_add(1);
        ++failuresInARow;
      }
      while (inFlight.size() > 64) inFlight.erase(inFlight.begin());
    } else {
      // A failed conversion is counted but is no encoder error, so failuresInARow stays as it is.
      failed.fetch_add(1);
    }
    job.picture.reset();

    Output out;
    {
      std::lock_guard lock(m);
      if (delivered && !stopping) out = output;
    }
    if (out) out(frame);
    // Runs before busy is cleared, so the failure is already recorded when the worker reports
    // itself idle.
    if (failuresInARow >= kFailuresBeforeGivingUp) giveUp();
    {
      std::lock_guard lock(m);
      busy = false;
    }
    cv.notify_all();
  }
  std::lock_guard lock(m);
  busy = false;
  waiting.reset();
  cv.notify_all();
}

std::shared_ptr<VideoCompressionSession> VideoCompressionSession::create(const VideoCompressionSettings& settings,
                                                                         Output output, Failure failure) {
  return create(settings, std::move(output), std::move(failure), [](const VideoCompressionSettings& s) {
    return s.codec == VideoCodecType::HEVC ? openHevcEncoder(s) : openH264Encoder(s);
  });
}

std::shared_ptr<VideoCompressionSession> VideoCompressionSession::create(const VideoCompressionSettings& requested,
                                                                         Output output, Failure failure,
                                                                         VideoEncoderOpener open) {
  VideoCompressionSettings settings = requested;
  settings.width &= ~1;
  settings.height &= ~1;
  if (!open || settings.width < 2 || settings.height < 2 || settings.width > PixelBuffer::kMaxSide ||
      settings.height > PixelBuffer::kMaxSide || settings.fps < 1 || settings.rate.bitrate < 1) {
    return nullptr;
  }
  // Opened on the caller's thread, so a failure can be returned as null; later reopens happen on
  // the worker.
  std::unique_ptr<VideoEncoderBackend> backend = open(settings);
  if (!backend) return nullptr;
  std::shared_ptr<VideoCompressionSession> session(new VideoCompressionSession());
  auto shared = std::make_shared<Shared>();
  shared->output = std::move(output);
  shared->failure = std::move(failure);
  shared->rate = settings.rate;
  shared->settings = settings;
  session->shared_ = shared;
  // The thread holds its own reference to Shared, which therefore outlives the session object
  // while the loop is still running.
  shared->worker = std::thread([shared, b = std::move(backend), o = std::move(open)]() mutable {
    shared->run(std::move(b), std::move(o));
  });
  return session;
}

VideoCompressionSession::~VideoCompressionSession() { invalidate(); }

bool VideoCompressionSession::encodeFrame(PixelBufferRef picture, MediaTime presentationTime, bool forceKeyFrame) {
  if (!picture) return false;
  {
    std::lock_guard lock(shared_->m);
    if (shared_->stopping || shared_->hasFailed) return false;
    // The older waiting picture stays and the new one is refused, along with its key frame
    // request, which the caller has to repeat.
    if (shared_->waiting) {
      shared_->dropped.fetch_add(1);
      return false;
    }
    shared_->waiting = EncodeJob{std::move(picture), presentationTime, forceKeyFrame};
  }
  shared_->cv.notify_all();
  return true;
}

void VideoCompressionSession::setRateControl(const VideoRateControl& rate) {
  std::lock_guard lock(shared_->m);
  shared_->rate = rate;
  shared_->rateChanged = true;
}

// The rate last asked for, which the encoder may not be running at yet.
VideoRateControl VideoCompressionSession::rateControl() const {
  std::lock_guard lock(shared_->m);
  return shared_->rate;
}

void VideoCompressionSession::completeFrames() { shared_->waitUntilIdle(); }

void VideoCompressionSession::invalidate() { shared_->stop(); }

uint64_t VideoCompressionSession::droppedFrames() const { return shared_->dropped.load(); }
uint64_t VideoCompressionSession::failedFrames() const { return shared_->failed.load(); }
uint64_t VideoCompressionSession::reopens() const { return shared_->reopened.load(); }
int VideoCompressionSession::width() const { return shared_->settings.width; }
int VideoCompressionSession::height() const { return shared_->settings.height; }

bool VideoCompressionSession::failed() const {
  std::lock_guard lock(shared_->m);
  return shared_->hasFailed;
}

}  // namespace brevanta
