// HEVC on libx265 directly. libx265 3.5 accepts a new bitrate through x265_encoder_reconfig (with VBV set at
// open) and reports it back, yet its output keeps the old rate; so a rate change reopens the encoder before
// the next frame, which then starts a new sequence with an IDR frame and its parameter sets.
#include "platform/video_encoder_backend.h"

#include <x265.h>

namespace brevanta {
namespace {

// x265 costs several times what x264 does: only a wish for quality buys a slower preset.
const char* presetFor(int priority) {
  switch (priority) {
    case 1: return "ultrafast";
    case 2: return "superfast";
    default: return "ultrafast";
  }
}

void applyRate(x265_param* p, const VideoRateControl& rate) {
  const VbvKbps k = vbvKbps(rate);
  p->rc.rateControlMode = X265_RC_ABR;
  p->rc.bitrate = k.average;
  // Reconfiguration needs VBV; without a limit of its own the peak stays twice the average.
  p->rc.vbvMaxBitrate = k.maxRate > 0 ? k.maxRate : 2 * k.average;
  p->rc.vbvBufferSize = p->rc.vbvMaxBitrate;
}

class HevcEncoder final : public VideoEncoderBackend {
public:
  ~HevcEncoder() override {
    if (encoder_) api_->encoder_close(encoder_);
    if (picture_) api_->picture_free(picture_);
    if (param_) api_->param_free(param_);
  }

  bool open(const VideoCompressionSettings& s) {
    tenBit_ = s.tenBit;
    rate_ = s.rate;
    api_ = x265_api_get(s.tenBit ? 10 : 8);
    if (!api_) return false;
    param_ = api_->param_alloc();
    if (!param_ || api_->param_default_preset(param_, presetFor(s.priority), "zerolatency") < 0) return false;
    param_->logLevel = X265_LOG_NONE;
    param_->sourceWidth = s.width;
    param_->sourceHeight = s.height;
    param_->fpsNum = static_cast<uint32_t>(s.fps);
    param_->fpsDenom = 1;
    param_->internalCsp = X265_CSP_I420;
    param_->frameNumThreads = 1;  // more frame threads would delay every output by a frame
    param_->bframes = 0;
    param_->bOpenGOP = 0;         // forced and periodic key frames are IDR
    param_->bRepeatHeaders = 1;   // VPS, SPS, PPS with every key frame
    param_->bAnnexB = 1;
    param_->bEmitInfoSEI = 0;
    param_->scenecutThreshold = 0;
    const int keyInterval = effectiveKeyFrameInterval(s);
    if (keyInterval > 0) {
      param_->keyframeMax = keyInterval;
      param_->keyframeMin = 1;
    }
    applyRate(param_, s.rate);
    if (api_->param_apply_profile(param_, s.tenBit ? "main10" : "main") < 0) return false;
    encoder_ = api_->encoder_open(param_);
    if (!encoder_) return false;
    picture_ = api_->picture_alloc();
    if (!picture_) return false;
    api_->picture_init(param_, picture_);
    return true;
  }

  PixelFormat inputFormat() const override { return tenBit_ ? PixelFormat::I420_10 : PixelFormat::I420; }

  bool encode(const PixelBuffer& picture, int64_t index, bool forceKeyFrame, std::vector<uint8_t>& out,
              int64_t& outIndex, bool& keyFrame) override {
    for (int p = 0; p < 3; ++p) {
      picture_->planes[p] = const_cast<uint8_t*>(picture.data(p));
      picture_->stride[p] = picture.stride(p);
    }
    if ((reopen_ && !reopen()) || !encoder_) return false;
    picture_->bitDepth = tenBit_ ? 10 : 8;
    picture_->pts = index;
    picture_->sliceType = forceKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture result;
    api_->picture_init(param_, &result);
    const int r = api_->encoder_encode(encoder_, &nals, &count, picture_, &result);
    if (r < 0) return false;
    if (r == 0 || count == 0) return true;
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    outIndex = result.pts;
    keyFrame = IS_X265_TYPE_I(result.sliceType);
    return true;
  }

  bool setRateControl(const VideoRateControl& rate) override {
    const VbvKbps now = vbvKbps(rate_), next = vbvKbps(rate);
    if (now.average == next.average && now.maxRate == next.maxRate && now.buffer == next.buffer) return true;
    rate_ = rate;
    reopen_ = true;
    return true;
  }

private:
  bool reopen() {
    reopen_ = false;
    applyRate(param_, rate_);
    api_->encoder_close(encoder_);
    encoder_ = api_->encoder_open(param_);
    return encoder_ != nullptr;
  }

  const x265_api* api_ = nullptr;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  bool tenBit_ = false;
  VideoRateControl rate_;
  bool reopen_ = false;
};

}  // namespace

std::unique_ptr<VideoEncoderBackend> openHevcEncoder(const VideoCompressionSettings& settings) {
  auto encoder = std::make_unique<HevcEncoder>();
  if (!encoder->open(settings)) return nullptr;
  return encoder;
}

}  // namespace brevanta
