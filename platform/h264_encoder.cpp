// H.264 through libavcodec's libx264 wrapper. The wrapper does hand a new bit_rate to the running x264, but
// x264's average-bitrate control weighs the whole history: measured, a drop from 1.5 to 0.4 Mbit/s still ran
// at 0.68 Mbit/s a second later. A rate change therefore reopens the encoder before the next frame, which
// starts with an IDR frame and its parameter sets.
#include "platform/av_log.h"
#include "platform/video_encoder_backend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}


namespace brevanta {
namespace {

// Software encoding has to keep up with the camera, so even a wish for quality stays among the fast presets.
const char* presetFor(int priority) {
  switch (priority) {
    case 1: return "ultrafast";
    case 2: return "veryfast";
    default: return "superfast";
  }
}

void applyRate(AVCodecContext* ctx, const VideoRateControl& rate) {
  const VbvKbps k = vbvKbps(rate);
  ctx->bit_rate = static_cast<int64_t>(k.average) * 1000;
  ctx->rc_max_rate = static_cast<int64_t>(k.maxRate) * 1000;
  ctx->rc_buffer_size = k.buffer * 1000;
}

class H264Encoder final : public VideoEncoderBackend {
public:
  ~H264Encoder() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  bool open(const VideoCompressionSettings& s) {
    settings_ = s;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec || s.tenBit) return false;
    avcodec_free_context(&ctx_);
    ctx_ = avcodec_alloc_context3(codec);
    if (!frame_) frame_ = av_frame_alloc();
    if (!packet_) packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return false;
    ctx_->width = s.width;
    ctx_->height = s.height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, s.fps};
    ctx_->framerate = AVRational{s.fps, 1};
    ctx_->max_b_frames = 0;
    const int keyInterval = effectiveKeyFrameInterval(s);
    ctx_->gop_size = keyInterval > 0 ? keyInterval : 250;
    ctx_->thread_count = 0;  // x264 chooses; zero-latency tuning makes them slice threads
    applyRate(ctx_, s.rate);
    av_opt_set(ctx_->priv_data, "preset", presetFor(s.priority), 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "profile", "high", 0);
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    // Parameter sets in-band with every key frame; no scene-cut key frames between the forced ones.
    av_opt_set(ctx_->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
    frame_->format = ctx_->pix_fmt;
    frame_->width = s.width;
    frame_->height = s.height;
    return true;
  }

  PixelFormat inputFormat() const override { return PixelFormat::I420; }

  bool encode(const PixelBuffer& picture, int64_t index, bool forceKeyFrame, std::vector<uint8_t>& out,
              int64_t& outIndex, bool& keyFrame) override {
    if (reopen_) {
      reopen_ = false;
      if (!open(settings_)) return false;
    }
    if (!ctx_ || !avcodec_is_open(ctx_)) return false;
    for (int p = 0; p < 3; ++p) {
      frame_->data[p] = const_cast<uint8_t*>(picture.data(p));
      frame_->linesize[p] = picture.stride(p);
    }
    frame_->pts = index;
    frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_, frame_) < 0) return false;
    for (;;) {
      const int r = avcodec_receive_packet(ctx_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      out.insert(out.end(), packet_->data, packet_->data + packet_->size);
      outIndex = packet_->pts;
      keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet_);
    }
  }

  bool setRateControl(const VideoRateControl& rate) override {
    const VbvKbps now = vbvKbps(settings_.rate), next = vbvKbps(rate);
    if (now.average == next.average && now.maxRate == next.maxRate && now.buffer == next.buffer) return true;
    settings_.rate = rate;
    reopen_ = true;
    return true;
  }

private:
  VideoCompressionSettings settings_;
  bool reopen_ = false;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace

std::unique_ptr<VideoEncoderBackend> openH264Encoder(const VideoCompressionSettings& settings) {
  quietAvLogs();
  auto encoder = std::make_unique<H264Encoder>();
  if (!encoder->open(settings)) return nullptr;
  return encoder;
}

}  // namespace brevanta
