/*
 * Decodes H.264 or HEVC access units on a worker thread and hands the pictures to a callback. The
 * caller's thread opens the codec context, which then moves into the worker, so decoding calls
 * need no lock. Submitters and worker meet in a one-slot queue guarded by a mutex, with one
 * condition variable signalling both "slot filled" and "slot free". The worker's thread holds its
 * own reference to the shared state, which therefore stays alive until the loop has ended.
 */
#include "platform/video_decompression_session.h"

#include "platform/av_log.h"
#include "platform/av_pixel_format.h"
#include "platform/pixel_buffer_pool.h"
#include "platform/pixel_transfer.h"
#include "platform/codec_worker.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace brevanta {

int videoDecoderThreadCount() {
#if defined(__SANITIZE_THREAD__)
  // FFmpeg's slice threads hand their per-thread contexts on through libavutil's atomic job counters, which
  // ThreadSanitizer cannot see in an uninstrumented library; it reports a memset inside libavcodec, on memory
  // libavcodec allocated, as raced between two of them while decoding HEVC (see tests/tsan.supp). Those
  // threads run no code of ours, and the frame has no symbol a suppression could name short of the whole
  // library, so the sanitizer build decodes on the session's own thread.
  return 1;
#else
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16 cores
  // give 4.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
#endif
}

namespace {

struct CodecContextDeleter {
  // FFmpeg nulls the pointer it is given, here just the local copy, and frees extradata along with
  // the context.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

CodecContext openDecoder(VideoCodecType codec, const std::vector<uint8_t>& parameterSets) {
  quietAvLogs();  // damaged input is counted and reported by the owner, not logged per slice
  // Any codec value other than HEVC opens the H.264 decoder.
  const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodecType::HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!decoder) return nullptr;
  CodecContext ctx(avcodec_alloc_context3(decoder));
  if (!ctx) return nullptr;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
  ctx->thread_count = videoDecoderThreadCount();
  if (!parameterSets.empty()) {
    // Must come from libavutil's allocator because the context frees it; the zeroed tail is the
    // padding parsers may read, and extradata_size leaves it out.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return nullptr;
    std::memcpy(ctx->extradata, parameterSets.data(), parameterSets.size());
    ctx->extradata_size = static_cast<int>(parameterSets.size());
  }
  if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) return nullptr;
  return ctx;
}

static_assert(VideoDecompressionSession::kInputPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

struct DecodeJob {
  std::vector<uint8_t> data;
  uint64_t tag = 0;
};

}  // namespace

struct VideoDecompressionSession::Shared : CodecWorker<DecodeJob, VideoDecompressionSession::Output> {
  void run(CodecContext ctx, bool nativeOutput);
  void deliver(int status, PixelBufferRef picture, uint64_t tag);
};

// Copies the callback under the lock but calls it unlocked, so the callback can take the mutex
// itself. Once stopping is set the copy stays empty and the picture is simply released.
void VideoDecompressionSession::Shared::deliver(int status, PixelBufferRef picture, uint64_t tag) {
  Output out;
  {
    std::lock_guard lock(m);
    if (!stopping) out = output;
  }
  if (out) out(status, std::move(picture), tag);
}

void VideoDecompressionSession::Shared::run(CodecContext ctx, bool nativeOutput) {
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  PixelTransfer transfer;
  std::optional<PixelBufferPool> pool;
  for (;;) {
    DecodeJob job;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stopping || waiting.has_value(); });
      // Stopping wins over a waiting unit, which is then discarded below without being decoded.
      if (stopping) break;
      job = std::move(*waiting);
      waiting.reset();
      // Set under the same lock that empties the slot, so a thread holding the mutex never sees a
      // taken job as neither waiting nor busy.
      busy = true;
    }
    cv.notify_all();

    // libavcodec's parsers may read up to the padding past the end.
    job.data.resize(job.data.size() + kInputPadding, 0);
    packet->data = job.data.data();
    // The size excludes the padding: 1000 bytes are resized to 1064 and sent as 1000.
    // decodeFrame's size limit keeps the cast within int.
    packet->size = static_cast<int>(job.data.size() - kInputPadding);
    int status = packet && frame ? avcodec_send_packet(ctx.get(), packet) : AVERROR(ENOMEM);
    bool gotPicture = false;
    // One unit may yield no picture or several, so the decoder is drained until it asks for more
    // input; undrained output could make it refuse the next packet.
    while (status >= 0) {
      const int r = avcodec_receive_frame(ctx.get(), frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        status = r;
        break;
      }
      gotPicture = true;
      const auto format = fromAVPixelFormat(static_cast<AVPixelFormat>(frame->format));
      PixelBufferRef picture;
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags || !format) {
        status = AVERROR_INVALIDDATA;
      } else if (nativeOutput) {
        // A clone adds a reference to the same pixel buffers without copying them, so they outlive
        // the unref below.
        AVFrame* kept = av_frame_clone(frame);
        std::shared_ptr<void> owner(kept, [](void* f) {
          auto* p = static_cast<AVFrame*>(f);
          av_frame_free(&p);
        });
        if (kept) {
          picture = PixelBuffer::wrap(*format, kept->width, kept->height, {kept->data[0], kept->data[1], kept->data[2]},
                                      {kept->linesize[0], kept->linesize[1], kept->linesize[2]}, owner);
        }
      } else {
        // This view has no owner and is valid only until the frame is unreferenced, so conversion
        // must finish first.
        auto source = PixelBuffer::wrap(*format, frame->width, frame->height, {frame->data[0], frame->data[1], frame->data[2]},
                                        {frame->linesize[0], frame->linesize[1], frame->linesize[2]}, nullptr);
        // Built at the first converted picture and rebuilt when the stream changes size, say from
        // 1280x720 to 1920x1080.
        if (!pool || pool->width() != frame->width || pool->height() != frame->height) {
          pool.emplace(PixelFormat::BGRA, frame->width, frame->height, 4);
        }
        picture = pool->buffer();
        if (!source || !picture || !transfer.transfer(*source, *picture)) picture.reset();
      }
      av_frame_unref(frame);
      // A null picture with no decoder error means wrapping, cloning or conversion failed,
      // reported as ENOMEM.
      if (picture) deliver(0, std::move(picture), job.tag);
      else deliver(status < 0 ? status : AVERROR(ENOMEM), nullptr, job.tag);
    }
    // A unit without pictures still gets one report under its tag: the error, or EAGAIN if the
    // decoder merely wants more input.
    if (status < 0 && !gotPicture) deliver(status, nullptr, job.tag);
    else if (!gotPicture) deliver(AVERROR(EAGAIN), nullptr, job.tag);

    {
      std::lock_guard lock(m);
      // Cleared only after the output calls have returned, so not busy also means delivered.
      busy = false;
    }
    cv.notify_all();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  std::lock_guard lock(m);
  busy = false;
  waiting.reset();
  cv.notify_all();
}

std::shared_ptr<VideoDecompressionSession> VideoDecompressionSession::create(VideoCodecType codec,
                                                                             const std::vector<uint8_t>& parameterSets,
                                                                             bool nativeOutput, Output output) {
  CodecContext ctx = openDecoder(codec, parameterSets);
  if (!ctx) return nullptr;
  std::shared_ptr<VideoDecompressionSession> session(new VideoDecompressionSession());
  auto shared = std::make_shared<Shared>();
  // Set before the thread starts, so this write needs no lock.
  shared->output = std::move(output);
  session->shared_ = shared;
  shared->worker = std::thread([shared, c = std::move(ctx), nativeOutput]() mutable {
    shared->run(std::move(c), nativeOutput);
  });
  return session;
}

VideoDecompressionSession::~VideoDecompressionSession() { invalidate(); }

bool VideoDecompressionSession::decodeFrame(std::vector<uint8_t> accessUnit, uint64_t tag) {
  if (accessUnit.empty() || accessUnit.size() > (64u << 20)) return false;
  {
    std::unique_lock lock(shared_->m);
    // Only the worker empties the slot, so waiting for it from the output callback would deadlock.
    if (shared_->onWorker()) return false;
    shared_->cv.wait(lock, [&] { return shared_->stopping || !shared_->waiting; });
    if (shared_->stopping) return false;
    shared_->waiting = DecodeJob{std::move(accessUnit), tag};
  }
  shared_->cv.notify_all();
  return true;
}

void VideoDecompressionSession::waitForAsynchronousFrames() { shared_->waitUntilIdle(); }

void VideoDecompressionSession::invalidate() { shared_->stop(); }

}  // namespace brevanta
