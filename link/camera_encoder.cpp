/*
 * Puts BVVideoEncoder behind the CameraEncoder interface. The factory builds the encoder from the
 * settings, connects its frames to the caller's output and returns an adapter that forwards each
 * call and shares ownership of the encoder.
 */
#include "link/camera_encoder.h"

#include "link/bv_video_encoder.h"

namespace brevanta {

namespace {

class VideoCameraEncoder final : public CameraEncoder {
public:
  explicit VideoCameraEncoder(std::shared_ptr<BVVideoEncoder> encoder) : _encoder(std::move(encoder)) {}
  // Destruction also invalidates, so after an explicit invalidate() the encoder receives the call
  // a second time.
  ~VideoCameraEncoder() override { _encoder->invalidate(); }
  void setBitrate(int32_t bps) override { _encoder->setBitrate(bps); }
  void setPeakFactor(double peak) override { _encoder->setPeakFactor(peak); }
  void requestKeyFrame() override { _encoder->requestKeyFrame(); }
  void encode(PixelBufferRef picture, MediaTime time) override { _encoder->encode(std::move(picture), time); }
  void invalidate() override { _encoder->invalidate(); }

private:
  std::shared_ptr<BVVideoEncoder> _encoder;
};

}  // namespace

CameraEncoderFactory videoEncoderFactory() {
  return [](const CameraEncoderSettings& s, CameraEncoder::Output output) -> std::shared_ptr<CameraEncoder> {
    auto encoder = BVVideoEncoder::initWithKind(s.kind, s.width, s.height, s.fps, s.bitrate, s.keyFrameSeconds,
                                                s.constantBitrate, s.peakFactor, s.priority, s.tenBit);
    // Checked before wrapping, because the adapter uses its pointer without a test.
    if (!encoder) return nullptr;
    // Installed before the adapter is returned, so the caller cannot submit a picture first. The
    // callback captures the output but not the encoder, which avoids a reference cycle.
    encoder->setOnFrame([output = std::move(output)](const std::vector<uint8_t>& data, uint32_t timestamp, bool) {
      if (output) output(data, timestamp);
    });
    return std::make_shared<VideoCameraEncoder>(std::move(encoder));
  };
}

}  // namespace brevanta
