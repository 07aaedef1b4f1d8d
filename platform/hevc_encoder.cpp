// HEVC on libx265 directly. libx265 3.5 accepts a new bitrate through x265_encoder_reconfig and reports it
// back, yet its output keeps the old rate (measured with VBV set at open), and reopening costs a key frame
// and leaks a parameter block inside x265_encoder_open on every close. So x265 runs with a constant
// quantiser, and the quantiser of each picture comes from our own rate control: a new bitrate shows in the
// next picture, without a key frame, and the encoder is never reopened.
#include "platform/allowed_cpus.h"
#include "platform/quantiser_rate_control.h"
#include "platform/video_encoder_backend.h"

#include <optional>
#include <string>

#include <x265.h>

// libx265 pins every worker of its thread pool to all the CPUs of a NUMA node through libnuma, which undoes
// an affinity the process was started with (taskset, a container's cpuset). Its workers are made by the
// thread that opens the encoder and inherit that thread's CPUs; defining the call here, in the program,
// takes precedence over libnuma's, so they keep them.
extern "C" int numa_run_on_node_mask(struct bitmask*) { return 0; }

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

// One pool worker per CPU the process may run on (x265 would count every CPU of the machine).
std::string poolThreads() {
  const int cpus = allowedCpuCount();
  return cpus > 0 ? std::to_string(cpus) : "+";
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
    api_ = x265_api_get(s.tenBit ? 10 : 8);
    if (!api_) return false;
    param_ = api_->param_alloc();
    if (!param_ || api_->param_default_preset(param_, presetFor(s.priority), "zerolatency") < 0) return false;
    param_->logLevel = X265_LOG_NONE;
    pools_ = poolThreads();
    param_->numaPools = pools_.c_str();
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
    param_->rc.rateControlMode = X265_RC_CQP;
    param_->rc.qp = 32;
    if (api_->param_apply_profile(param_, s.tenBit ? "main10" : "main") < 0) return false;
    rate_.emplace(s.fps, s.rate.bitrate, s.width, s.height, param_->keyframeMax);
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
    picture_->bitDepth = tenBit_ ? 10 : 8;
    picture_->pts = index;
    const bool key = rate_->keyFrameNext(forceKeyFrame);
    picture_->sliceType = forceKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;
    const int qp = rate_->nextQp(key);
    picture_->forceqp = qp + 1;  // x265 reads it as QP + 1, so that 0 means none
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture result;
    api_->picture_init(param_, &result);
    const int r = api_->encoder_encode(encoder_, &nals, &count, picture_, &result);
    if (r < 0) return false;
    if (r == 0 || count == 0) return true;
    size_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
      out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      bytes += nals[i].sizeBytes;
    }
    outIndex = result.pts;
    keyFrame = IS_X265_TYPE_I(result.sliceType);
    rate_->pictureDone(qp, keyFrame, bytes);
    return true;
  }

  bool setRateControl(const VideoRateControl& rate) override {
    rate_->setBitrate(rate.bitrate);
    return true;
  }

private:
  const x265_api* api_ = nullptr;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  std::string pools_;
  std::optional<QuantiserRateControl> rate_;
  bool tenBit_ = false;
};

}  // namespace

std::unique_ptr<VideoEncoderBackend> openHevcEncoder(const VideoCompressionSettings& settings) {
  auto encoder = std::make_unique<HevcEncoder>();
  if (!encoder->open(settings)) return nullptr;
  return encoder;
}

}  // namespace brevanta
