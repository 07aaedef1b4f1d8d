/*
 * Fills one picture from another by the first of three routes that fits: a plain row copy when
 * format and size agree, the NV12 downscaler when it accepts the pair, and libswscale for the
 * rest. The swscale context is kept between calls, so a run of pictures of the same shape does not
 * set it up each time.
 */
#include "platform/pixel_transfer.h"

#include "platform/av_pixel_format.h"
#include "platform/nv12_downscale.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

namespace brevanta {

struct PixelTransfer::Impl {
  SwsContext* sws = nullptr;
  Nv12Downscaler downscaler;  // the camera's road: NV12 made smaller
  ~Impl() { sws_freeContext(sws); }
};

PixelTransfer::PixelTransfer() : impl_(std::make_unique<Impl>()) {}
PixelTransfer::~PixelTransfer() = default;

bool PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (src.format() == dst.format() && src.width() == dst.width() && src.height() == dst.height()) {
    for (int p = 0; p < src.planeCount(); ++p) {
      for (int y = 0; y < src.planeHeight(p); ++y) {
        // Copied row by row, since the two buffers may pad their rows differently; only the
        // picture's bytes move, not the padding.
        std::memcpy(dst.data(p) + static_cast<size_t>(dst.stride(p)) * static_cast<size_t>(y),
                    src.data(p) + static_cast<size_t>(src.stride(p)) * static_cast<size_t>(y),
                    static_cast<size_t>(src.planeRowBytes(p)));
      }
    }
    return true;
  }
  if (Nv12Downscaler::handles(src, dst)) return impl_->downscaler.scale(src, dst);
  // The call returns the old context when nothing has changed, and otherwise frees it and builds
  // another. Its result must therefore replace the pointer even when null, or the destructor would
  // free the old context twice.
  impl_->sws = sws_getCachedContext(impl_->sws, src.width(), src.height(), toAVPixelFormat(src.format()),
                                    dst.width(), dst.height(), toAVPixelFormat(dst.format()), SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
  if (!impl_->sws) return false;
  const uint8_t* srcPlanes[4] = {src.data(0), src.data(1), src.data(2), nullptr};
  int srcStrides[4] = {src.stride(0), src.stride(1), src.stride(2), 0};
  uint8_t* dstPlanes[4] = {dst.data(0), dst.data(1), dst.data(2), nullptr};
  int dstStrides[4] = {dst.stride(0), dst.stride(1), dst.stride(2), 0};
  const int lines = sws_scale(impl_->sws, srcPlanes, srcStrides, 0, src.height(), dstPlanes, dstStrides);
  // A short count means part of dst still holds the previous picture: never let it through.
  return lines == dst.height();
}

}  // namespace brevanta
