/*
 * Translates pixel formats to FFmpeg's and back; a format survives the round trip, except that
 * YUVJ420P comes back as YUV420P.
 */
#include "platform/av_pixel_format.h"

namespace brevanta {

AVPixelFormat toAVPixelFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::NV12: return AV_PIX_FMT_NV12;
    case PixelFormat::I420: return AV_PIX_FMT_YUV420P;
    case PixelFormat::P010: return AV_PIX_FMT_P010LE;
    case PixelFormat::I420_10: return AV_PIX_FMT_YUV420P10LE;
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
  }
  // Reached by a value no case names; without a default label the compiler can warn of a missing
  // one.
  return AV_PIX_FMT_NONE;
}

std::optional<PixelFormat> fromAVPixelFormat(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_NV12: return PixelFormat::NV12;
    case AV_PIX_FMT_YUV420P:
    // Same plane layout as YUV420P; its full-range marking is lost here.
    case AV_PIX_FMT_YUVJ420P: return PixelFormat::I420;
    case AV_PIX_FMT_P010LE: return PixelFormat::P010;
    case AV_PIX_FMT_YUV420P10LE: return PixelFormat::I420_10;
    case AV_PIX_FMT_BGRA: return PixelFormat::BGRA;
    default: return std::nullopt;
  }
}

}  // namespace brevanta
