/*
 * Turns one captured frame at a time into a pooled NV12 picture with even sides. convert() sends
 * MJPEG through mjpeg(), which decodes it and passes the planes to scale(); YUYV goes to scale()
 * directly, and NV12 is copied row by row without the scaler. The pool, scaler and decoder live in
 * one Impl, are made on first need and are kept between calls, so a run of frames of one kind and
 * size reuses them. Nothing here is locked.
 */
#include "platform/camera_frame_converter.h"

#include "platform/av_log.h"
#include "platform/pixel_buffer_pool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstring>
#include <vector>

namespace brevanta {

const char* cameraPixelFormatName(CameraPixelFormat format) {
  switch (format) {
    case CameraPixelFormat::NV12: return "NV12";
    case CameraPixelFormat::YUYV: return "YUYV";
    case CameraPixelFormat::MJPEG: return "MJPEG";
  }
  return "?";
}

struct CameraFrameConverter::Impl {
  SwsContext* sws = nullptr;
  std::array<int, 6> swsKey{};  // what the scaler's range was last set for
  AVCodecContext* decoder = nullptr;
  AVFrame* decoded = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> padded;  // the decoder reads a little past the end of its input
  std::unique_ptr<PixelBufferPool> pool;

  // Each of these calls accepts null, so an Impl that never scaled or decoded needs no checks.
  ~Impl() {
    sws_freeContext(sws);
    avcodec_free_context(&decoder);
    av_frame_free(&decoded);
    av_packet_free(&packet);
  }

  // Keeps a pool for one size only: a change of size replaces it.
  PixelBufferRef output(int width, int height) {
    if (!pool || pool->width() != width || pool->height() != height) {
      pool = std::make_unique<PixelBufferPool>(PixelFormat::NV12, width, height);
    }
    return pool->buffer();
  }

  // `width` and `height` are the source's size; the target's comes from `dst`. An odd source such
  // as 161x97 is therefore scaled to 160x96, not cropped.
  bool scale(const uint8_t* const planes[4], const int strides[4], AVPixelFormat from, bool fullRange, int width,
             int height, PixelBuffer& dst) {
    // JPEG pictures are full range; they leave here in video range like every other camera frame.
    switch (from) {
      // The J formats share the plane layout of their plain counterparts and differ only in range,
      // so the range moves into the flag.
      case AV_PIX_FMT_YUVJ420P: from = AV_PIX_FMT_YUV420P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ422P: from = AV_PIX_FMT_YUV422P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ444P: from = AV_PIX_FMT_YUV444P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ440P: from = AV_PIX_FMT_YUV440P, fullRange = true; break;
      default: break;
    }
    // Covers the inputs whose change makes sws_getCachedContext build a new context, and adds the
    // range, which that call does not compare.
    const std::array<int, 6> key = {static_cast<int>(from), width, height, dst.width(), dst.height(), fullRange ? 1 : 0};
    // Hands back the old context when the parameters match and frees it when they do not, so the
    // result must replace `sws`, null included.
    sws = sws_getCachedContext(sws, width, height, from, dst.width(), dst.height(), AV_PIX_FMT_NV12,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return false;
    // Setting the range rebuilds the scaler's tables: only when it changes.
    if (key != swsKey) {
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
      // The same table on both sides leaves the colour matrix alone; only the range changes, to 0
      // (video) on the target side. 1 << 16 is 1.0 in fixed point: contrast and saturation stay as
      // they are.
      sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
      swsKey = key;
    }
    uint8_t* dstPlanes[4] = {dst.data(0), dst.data(1), nullptr, nullptr};
    int dstStrides[4] = {dst.stride(0), dst.stride(1), 0, 0};
    return sws_scale(sws, planes, strides, 0, height, dstPlanes, dstStrides) == dst.height();
  }

  bool openDecoder() {
    if (decoder) return true;
    quietAvLogs();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    decoder = avcodec_alloc_context3(codec);
    decoded = av_frame_alloc();
    packet = av_packet_alloc();
    if (!decoder || !decoded || !packet) return false;
    decoder->thread_count = 1;  // one frame at a time, no frame delay
    if (avcodec_open2(decoder, codec, nullptr) < 0) {
      // This also sets `decoder` to null, so the next frame tries again instead of taking an
      // unopened context for a ready one.
      avcodec_free_context(&decoder);
      return false;
    }
    return true;
  }

  PixelBufferRef mjpeg(const uint8_t* data, size_t size) {
    // Four bytes are the least that hold both markers, and the upper limit keeps `size` within the
    // int that the packet takes.
    if (size < 4 || size > (64u << 20) || !openDecoder()) return nullptr;
    // A frame cut short on the bus still decodes, with its lower part made up: only whole pictures (start
    // and end markers; some cameras pad behind the end with zeros) go on.
    size_t end = size;
    while (end > 4 && data[end - 1] == 0) --end;
    if (data[0] != 0xFF || data[1] != 0xD8 || data[end - 2] != 0xFF || data[end - 1] != 0xD9) return nullptr;
    padded.assign(data, data + size);
    // assign() has cut the vector to this frame's size, so the padding is zeroed anew and keeps no
    // bytes of a longer earlier frame.
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet only borrows this memory; it holds no buffer reference that would free it.
    packet->data = padded.data();
    packet->size = static_cast<int>(size);
    // Each packet is one whole picture: the decoder answers it at once or not at all.
    if (avcodec_send_packet(decoder, packet) < 0) return nullptr;
    if (avcodec_receive_frame(decoder, decoded) < 0) return nullptr;
    // Releases the decoded picture on each return below. On success scale() has already written
    // the pixels into `out`.
    struct Unref {
      AVFrame* f;
      ~Unref() { av_frame_unref(f); }
    } unref{decoded};
    const int w = decoded->width;
    const int h = decoded->height;
    if (w < 2 || h < 2 || w > PixelBuffer::kMaxSide || h > PixelBuffer::kMaxSide) return nullptr;
    if (decoded->decode_error_flags != 0) return nullptr;
    auto out = output(w & ~1, h & ~1);
    if (!out) return nullptr;
    const uint8_t* planes[4] = {decoded->data[0], decoded->data[1], decoded->data[2], decoded->data[3]};
    int strides[4] = {decoded->linesize[0], decoded->linesize[1], decoded->linesize[2], decoded->linesize[3]};
    const bool fullRange = decoded->color_range == AVCOL_RANGE_JPEG;
    if (!scale(planes, strides, static_cast<AVPixelFormat>(decoded->format), fullRange, w, h, *out)) return nullptr;
    return out;
  }
};

CameraFrameConverter::CameraFrameConverter() : impl_(std::make_unique<Impl>()) {}
CameraFrameConverter::~CameraFrameConverter() = default;

PixelBufferRef CameraFrameConverter::convert(CameraPixelFormat format, int width, int height, const uint8_t* data,
                                             size_t size, int bytesPerLine) {
  if (!data) return nullptr;
  // A compressed frame carries its own size, so the announced size and `bytesPerLine` are not
  // looked at.
  if (format == CameraPixelFormat::MJPEG) return impl_->mjpeg(data, size);
  if (width < 2 || height < 2 || width > PixelBuffer::kMaxSide || height > PixelBuffer::kMaxSide) return nullptr;
  const int packed = format == CameraPixelFormat::YUYV ? width * 2 : width;
  const int stride = bytesPerLine > 0 ? bytesPerLine : packed;
  if (stride < packed) return nullptr;
  // NV12 adds a half-height chroma plane, rounded up: 96 rows become 144, 97 become 146.
  const size_t rows = format == CameraPixelFormat::YUYV ? static_cast<size_t>(height)
                                                        : static_cast<size_t>(height) + static_cast<size_t>(height + 1) / 2;
  // The last row may come without its padding: 96 YUYV rows of 320 bytes, 384 apart, need 384 * 95
  // + 320 = 36800 bytes.
  if (size < static_cast<size_t>(stride) * (rows - 1) + static_cast<size_t>(packed)) return nullptr;

  auto out = impl_->output(width & ~1, height & ~1);
  if (!out) return nullptr;
  if (format == CameraPixelFormat::YUYV) {
    const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (!impl_->scale(planes, strides, AV_PIX_FMT_YUYV422, false, width, height, *out)) return nullptr;
    return out;
  }
  // Chroma starts after all source rows, including an odd last one that the output drops.
  const uint8_t* chroma = data + static_cast<size_t>(stride) * static_cast<size_t>(height);
  for (int p = 0; p < 2; ++p) {
    const uint8_t* src = p == 0 ? data : chroma;
    for (int y = 0; y < out->planeHeight(p); ++y) {
      std::memcpy(out->data(p) + static_cast<size_t>(out->stride(p)) * static_cast<size_t>(y),
                  src + static_cast<size_t>(stride) * static_cast<size_t>(y), static_cast<size_t>(out->planeRowBytes(p)));
    }
  }
  return out;
}

}  // namespace brevanta
