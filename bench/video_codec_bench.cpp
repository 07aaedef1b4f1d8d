// Encode and decode cost per frame of both video codecs, with the settings and threads the link uses.
// The reported time of one iteration is the cost of one frame.
//
// Measured on the 8-core development machine while shared (load average 10-15, so wall times moved by up to
// a factor of two between runs; CPU times less):
//   BM_H264PictureHandOver, 720p, one x264 thread, 12 interleaved repetitions: 6.7 ms CPU per frame handed
//     to x264 directly, 7.7 ms through libavcodec (median; 1.0 ms, 13 %, is the wrapper's copy of each
//     picture); other runs gave 7.0 vs 7.7 and 7.5 vs 7.5.
//   BM_Encode, all threads' CPU per frame: H.264 720p 11.4-15.6 ms (12.5-16.1 ms when the encoder still went
//     through libavcodec, which the link's camera path no longer does); HEVC 720p 60-69 ms (69-76 ms with
//     x265's own average-bitrate control, now replaced by per-picture quantisers).
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/video_test_support.h"
#include "platform/hevc_probe.h"
#include "platform/test_pattern.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <stdint.h>
#include <x264.h>
}

#include <ctime>
#include <thread>

namespace brevanta {
namespace {

constexpr int kFps = 30;
constexpr int kClipFrames = 30;

struct Size {
  int width, height;
};

Size sizeFor(int64_t index) { return index == 0 ? Size{1280, 720} : Size{1920, 1080}; }

// Bitrates in the range the link gives its camera encoder at these sizes.
int32_t bitrateFor(int64_t kind, Size size) {
  const bool hd = size.width >= 1920;
  if (kind == 0) return hd ? 4'000'000 : 2'500'000;
  return hd ? 6'000'000 : 3'750'000;
}

std::shared_ptr<BVVideoEncoder> linkEncoder(int64_t kind, Size size) {
  return BVVideoEncoder::initWithKind(kind, size.width, size.height, kFps, bitrateFor(kind, size), 2.0, false, 1.5, 0,
                                      false);
}

std::vector<PixelBufferRef> cameraClip(Size size) {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < kClipFrames; ++i) frames.push_back(testing::cameraFrame(size.width, size.height, i));
  return frames;
}

void label(benchmark::State& state, int64_t kind, Size size) {
  state.SetLabel(std::string(kind == 0 ? "HEVC " : "H.264 ") + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores");
}

// CPU time of every thread of the process: the encoders work on threads of their own, and on a shared
// machine this moves less with the load than the time on the wall does.
double processCpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// One camera frame (NV12) in, its access unit out: conversion, encoding and Annex-B rewriting. The counter
// cpu_ms is the CPU time of all threads per frame.
void BM_Encode(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const Size size = sizeFor(state.range(1));
  auto encoder = linkEncoder(kind, size);
  if (!encoder) {
    state.SkipWithError("encoder not available");
    return;
  }
  testing::EncodedClip clip;
  clip.attach(*encoder);
  const auto frames = cameraClip(size);
  int64_t i = 0;
  // A new encoder's first frames pay for its start-up; the camera's steady state is what counts.
  for (; i < 5; ++i) {
    encoder->encode(frames[i % kClipFrames], MediaTime{i, kFps});
    encoder->completeFrames();
  }
  const double cpuStart = processCpuMilliseconds();
  for (auto _ : state) {
    encoder->encode(frames[i % kClipFrames], MediaTime{i, kFps});
    encoder->completeFrames();
    ++i;
  }
  state.counters["cpu_ms"] = (processCpuMilliseconds() - cpuStart) / static_cast<double>(state.iterations());
  label(state, kind, size);
}

// One access unit in, its picture out (native format, as for the program picture).
void BM_Decode(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const Size size = sizeFor(state.range(1));
  std::vector<testing::EncodedUnit> units;
  {
    auto encoder = linkEncoder(kind, size);
    if (!encoder) {
      state.SkipWithError("encoder not available");
      return;
    }
    testing::EncodedClip clip;
    clip.attach(*encoder);
    const auto frames = cameraClip(size);
    encoder->requestKeyFrame();
    for (int i = 0; i < kClipFrames; ++i) {
      encoder->encode(frames[i], MediaTime{i, kFps});
      encoder->completeFrames();
    }
    units = clip.units();
  }
  auto decoder = BVVideoDecoder::initWithKind(kind);
  decoder->setNativeOutput(true);
  std::atomic<int64_t> pictures{0};
  decoder->setOnPicture([&](PixelBufferRef, uint32_t) { pictures++; });
  size_t i = 0;
  for (auto _ : state) {
    const auto& u = units[i % units.size()];  // the clip starts with a key frame, so it loops cleanly
    decoder->decodeAnnexB(u.data.data(), u.data.size(), u.timestamp);
    decoder->waitForPictures();
    ++i;
  }
  if (pictures.load() != static_cast<int64_t>(state.iterations())) state.SkipWithError("pictures went missing");
  label(state, kind, size);
}

// The one-time HEVC check that decides the camera codec.
void BM_HevcProbe(benchmark::State& state) {
  HevcCost cost;
  for (auto _ : state) cost = measureHevcCost();
  char label[96];
  std::snprintf(label, sizeof label, "H.265 %.1f ms, H.264 %.1f ms CPU per frame: %s", cost.hevcMsPerFrame,
                cost.h264MsPerFrame, cost.cheap() ? "H.265" : "H.264 only");
  state.SetLabel(label);
}

// What handing pictures to x264 through libavcodec's wrapper costs over handing them to x264 directly (the
// wrapper copies each picture into a buffer of its own first): the same 720p clip, x264 on one thread at
// the same constant quantiser, so both sides do the same coding work. range(0): 0 direct, 1 through
// libavcodec.
void BM_H264PictureHandOver(benchmark::State& state) {
  constexpr int kW = 1280, kH = 720;
  std::vector<PixelBufferRef> clip;
  for (int i = 0; i < kClipFrames; ++i) {
    auto picture = PixelBuffer::create(PixelFormat::I420, kW, kH);
    drawTestPattern(*picture, i);
    clip.push_back(picture);
  }
  int64_t pts = 0;
  if (state.range(0) == 0) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_width = kW;
    p.i_height = kH;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 30;
    x264_t* encoder = x264_encoder_open(&p);
    for (auto _ : state) {
      const PixelBuffer& picture = *clip[pts % kClipFrames];
      x264_picture_t in, out;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = const_cast<uint8_t*>(picture.data(i));
        in.img.i_stride[i] = picture.stride(i);
      }
      in.i_pts = pts++;
      x264_nal_t* nals = nullptr;
      int count = 0;
      benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
    }
    x264_encoder_close(encoder);
    state.SetLabel("x264 directly");
    return;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (!ctx || !frame || !packet) {
    state.SkipWithError("libavcodec has no libx264");
    return;
  }
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, kFps};
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "superfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx->priv_data, "qp", 30, 0);
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("libx264 does not open");
    return;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kW;
  frame->height = kH;
  for (auto _ : state) {
    const PixelBuffer& picture = *clip[pts % kClipFrames];
    for (int i = 0; i < 3; ++i) {
      frame->data[i] = const_cast<uint8_t*>(picture.data(i));
      frame->linesize[i] = picture.stride(i);
    }
    frame->pts = pts++;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  state.SetLabel("x264 through libavcodec");
}

BENCHMARK(BM_Encode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_H264PictureHandOver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HevcProbe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevanta
