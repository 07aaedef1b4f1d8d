// What one 720p camera frame costs to bring into NV12, as a webcam sends it: YUYV (scaled chroma) and
// MJPEG (decoded, full range to video range), and what the centre crop to portrait adds.
#include "platform/camera_frame_converter.h"
#include "platform/test_pattern.h"
#include "session/camera_crop.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <vector>

namespace brevanta {
namespace {

// Both sides are even, so 4:2:0 chroma halves exactly to 640 by 360.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

PixelBufferRef pattern() {
  auto p = PixelBuffer::create(PixelFormat::I420, kWidth, kHeight);
  drawTestPattern(*p, 17);
  return p;
}

// YUYV packs two pixels into four bytes, so a frame is 1280 * 720 * 2 = 1843200 bytes, in rows of
// 2560 with no padding. The size is unchanged; swscale only repacks the planes and stretches
// chroma from 4:2:0 to 4:2:2.
std::vector<uint8_t> yuyvFrame() {
  auto src = pattern();
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 2);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_YUYV422,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* planes[4] = {src->data(0), src->data(1), src->data(2), nullptr};
  int strides[4] = {src->stride(0), src->stride(1), src->stride(2), 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {kWidth * 2, 0, 0, 0};
  sws_scale(sws, planes, strides, 0, kHeight, dst, dstStrides);
  sws_freeContext(sws);
  return out;
}

// A 4:2:2 full-range JPEG at the quality webcams use.
std::vector<uint8_t> mjpegFrame() {
  auto src = pattern();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
  ctx->time_base = {1, 30};
  // Fixes the quantiser at 4 instead of aiming at a bit rate; libavcodec takes it in lambda units,
  // hence the factor.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 4;
  // Stays empty when the encoder can't be opened or gives no packet, which convert() turns into a
  // skipped benchmark.
  std::vector<uint8_t> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* frame = av_frame_alloc();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->format = AV_PIX_FMT_YUVJ422P;
    frame->quality = ctx->global_quality;
    // Needs width, height and format set first. Alignment 0 lets libavutil choose the row padding,
    // so the scaler below must use the frame's own linesize.
    av_frame_get_buffer(frame, 0);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_YUVJ422P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    const uint8_t* planes[4] = {src->data(0), src->data(1), src->data(2), nullptr};
    int strides[4] = {src->stride(0), src->stride(1), src->stride(2), 0};
    sws_scale(sws, planes, strides, 0, kHeight, frame->data, frame->linesize);
    sws_freeContext(sws);
    AVPacket* packet = av_packet_alloc();
    // Every MJPEG picture stands alone, so one frame sent yields its packet without a flush. The
    // bytes are copied out because the packet is freed below.
    if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, packet) == 0) {
      out.assign(packet->data, packet->data + packet->size);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  avcodec_free_context(&ctx);
  return out;
}

// The trial conversion proves the input usable before timing starts, and keeps any first-use cost
// in the converter out of the loop. The same converter then serves every iteration.
void convert(benchmark::State& state, CameraPixelFormat format, const std::vector<uint8_t>& bytes) {
  CameraFrameConverter converter;
  if (bytes.empty() || !converter.convert(format, kWidth, kHeight, bytes.data(), bytes.size())) {
    state.SkipWithError("no frame to convert");
    return;
  }
  for (auto _ : state) {
    auto picture = converter.convert(format, kWidth, kHeight, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(picture);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes in");
}

// The input frame is built as an argument, before convert() runs, so making it is never timed.
void BM_ConvertYuyv720p(benchmark::State& state) { convert(state, CameraPixelFormat::YUYV, yuyvFrame()); }
void BM_ConvertMjpeg720p(benchmark::State& state) { convert(state, CameraPixelFormat::MJPEG, mjpegFrame()); }

// The source is drawn once and is landscape, so forcing portrait has sides to cut; only the crop
// is timed.
void BM_CropPortrait720p(benchmark::State& state) {
  auto frame = PixelBuffer::create(PixelFormat::NV12, kWidth, kHeight);
  drawTestPattern(*frame, 3);
  FrameCropper cropper;
  for (auto _ : state) {
    auto cropped = cropper.crop(*frame, kForcePortrait);
    benchmark::DoNotOptimize(cropped);
  }
}

BENCHMARK(BM_ConvertYuyv720p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertMjpeg720p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CropPortrait720p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanta
