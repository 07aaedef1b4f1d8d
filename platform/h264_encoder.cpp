// H.264 on libx264 directly: libavcodec's wrapper copies every picture once more before x264 sees it.
// x264_encoder_reconfig takes a new bitrate and VBV maximum rate and buffer without a key frame, but x264's
// average-bitrate control weighs the whole history and its VBV without look-ahead holds loosely: measured on
// a ramp of one change a second, a drop to 500 kbit/s still ran at 2.5 times that over the next second, and
// a constant-rate setting undershot rises by 35-50 %. So, as for HEVC, our own rate control sets each
// picture's quantiser. (x264 honours a forced quantiser only in its bitrate mode, not in its constant-
// quantiser mode, hence the nominal bitrate below.)
#include "platform/allowed_cpus.h"
#include "platform/h264_profile_level.h"
#include "platform/quantiser_rate_control.h"
#include "platform/video_encoder_backend.h"

#include <algorithm>
#include <cstdint>
#include <optional>

extern "C" {
#include <x264.h>
}

namespace brevanta {
namespace {

// Software encoding has to keep up with the camera, so even a wish for quality stays among the fast presets.
// Neither wish: the fastest preset with CABAC, deblocking and adaptive quantisation put back. On noisy
// 720p pictures that costs 60-75 % of "superfast" and matches its PSNR (43.9 against 43.7 dB at
// 1.2 Mbit/s, 37.1 against 35.8 at 0.6); plain "ultrafast" loses about 3 dB at those rates.
const char* presetFor(int priority) {
  switch (priority) {
    case 2: return "veryfast";
    default: return "ultrafast";
  }
}

void restoreCodingTools(x264_param_t& p, int priority) {
  // CABAC is what Main profile has over Baseline; without it x264 would declare Baseline, which the session
  // description does not say.
  p.b_cabac = 1;
  if (priority == 1 || priority == 2) return;
  p.b_deblocking_filter = 1;
  p.rc.i_aq_mode = X264_AQ_VARIANCE;
  p.rc.f_aq_strength = 1.0f;
}

// zerolatency splits every picture into one slice per thread, and x264's own count (1.5 per core) wakes a
// dozen threads per picture on a desktop: at 720p30 that took 1.5-3 times the CPU of one thread, which
// encodes such a picture in 3-5 ms. One thread per 720p-worth of macroblocks keeps larger pictures in time.
int threadsFor(int width, int height) {
  const int cpus = std::max(1, allowedCpuCount());
  const int64_t macroblocks = int64_t{(width + 15) / 16} * ((height + 15) / 16);
  constexpr int64_t k720p = 80 * 45;
  return static_cast<int>(std::clamp<int64_t>((macroblocks + k720p - 1) / k720p, 1, std::min(cpus, 4)));
}

class H264Encoder final : public VideoEncoderBackend {
public:
  ~H264Encoder() override {
    if (encoder_) x264_encoder_close(encoder_);
  }

  bool open(const VideoCompressionSettings& s) {
    if (s.tenBit || x264_param_default_preset(&param_, presetFor(s.priority), "zerolatency") < 0) return false;
    param_.i_log_level = X264_LOG_NONE;
    param_.i_width = s.width;
    param_.i_height = s.height;
    // NV12 is x264's own layout and the camera's: no conversion on either side.
    param_.i_csp = X264_CSP_NV12;
    param_.i_threads = threadsFor(s.width, s.height);
    param_.i_fps_num = static_cast<uint32_t>(s.fps);
    param_.i_fps_den = 1;
    param_.i_timebase_num = 1;
    param_.i_timebase_den = static_cast<uint32_t>(s.fps);
    param_.b_vfr_input = 0;
    param_.i_bframe = 0;
    const int keyInterval = effectiveKeyFrameInterval(s);
    param_.i_keyint_max = keyInterval > 0 ? keyInterval : 250;
    // No scene-cut key frames between the forced and periodic ones; parameter sets with every key frame.
    param_.i_scenecut_threshold = 0;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    // Main profile at any preset, at the level this picture size and rate need (x264 would derive a profile
    // from the tools in use and a level from its rate settings).
    param_.analyse.b_transform_8x8 = 0;
    restoreCodingTools(param_, s.priority);
    param_.i_level_idc = h264LevelFor(s.width, s.height, s.fps);
    param_.rc.i_rc_method = X264_RC_ABR;
    param_.rc.i_bitrate = std::max(1, s.rate.bitrate / 1000);
    if (x264_param_apply_profile(&param_, "main") < 0) return false;
    encoder_ = x264_encoder_open(&param_);
    if (!encoder_) return false;
    rate_.emplace(s.fps, s.rate.bitrate, s.width, s.height, param_.i_keyint_max);
    return true;
  }

  PixelFormat inputFormat() const override { return PixelFormat::NV12; }

  bool encode(const PixelBuffer& picture, int64_t index, bool forceKeyFrame, std::vector<uint8_t>& out,
              int64_t& outIndex, bool& keyFrame) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
      in.img.plane[p] = const_cast<uint8_t*>(picture.data(p));
      in.img.i_stride[p] = picture.stride(p);
    }
    in.i_pts = index;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const int qp = rate_->nextQp(rate_->keyFrameNext(forceKeyFrame));
    in.i_qpplus1 = qp + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t result;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &result);
    if (size < 0) return false;
    if (size == 0 || count == 0) return true;
    // x264 lays the units of one picture out one after the other.
    out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + size);
    outIndex = result.i_pts;
    keyFrame = result.b_keyframe != 0;
    rate_->pictureDone(qp, keyFrame, static_cast<size_t>(size));
    return true;
  }

  bool setRateControl(const VideoRateControl& rate) override {
    rate_->setBitrate(rate.bitrate);
    return true;
  }

private:
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  std::optional<QuantiserRateControl> rate_;
};

}  // namespace

std::unique_ptr<VideoEncoderBackend> openH264Encoder(const VideoCompressionSettings& settings) {
  auto encoder = std::make_unique<H264Encoder>();
  if (!encoder->open(settings)) return nullptr;
  return encoder;
}

}  // namespace brevanta
