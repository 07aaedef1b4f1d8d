// Per-picture quantiser control for an encoder whose own rate control cannot follow a new bitrate while it
// runs. A leaky bucket holds the bits spent over the target; each picture's quantiser is chosen from a
// running estimate of the picture's complexity so that the bucket drains within about a third of a second.
// A new bitrate therefore shows in the very next picture, without a key frame. A key picture is quantised a
// fixed step finer than the delta pictures, so that its size stays steady from one to the next.
#pragma once

#include <cstddef>

namespace brevanta {

class QuantiserRateControl {
public:
  static constexpr int kMinQp = 12;
  static constexpr int kMaxQp = 51;

  // `keyInterval`: the encoder's periodic key frames, in pictures (0 = none), to know a key picture ahead.
  QuantiserRateControl(int fps, int bitrate, int width, int height, int keyInterval);

  // New target, effective from the next picture. The bucket keeps at most half a second of the new rate.
  void setBitrate(int bitrate);
  // Whether the next picture is a key picture: forced, the first, or due by the interval. Without
  // reordering or look-ahead the encoder's choice is known beforehand.
  bool keyFrameNext(bool forced) const;
  // Quantiser for the next picture.
  int nextQp(bool keyFrame) const;
  // What the picture encoded with `qp` actually cost.
  void pictureDone(int qp, bool keyFrame, size_t bytes);

  int bitrate() const { return bitrate_; }

private:
  double targetBits() const { return static_cast<double>(bitrate_) / fps_; }

  int fps_;
  int bitrate_;
  double bucketBits_ = 0;     // spent beyond the target so far; negative when below it
  double interComplexity_;    // bits x quantiser step of a delta picture
  double intraComplexity_;    // the same of a key picture
  int keyPictures_ = 0;       // key pictures measured so far
  int lastQp_ = 0;            // of the last delta picture; 0 until the first
  double deltaQp_ = 0;        // the delta pictures' recent average
  int keyInterval_;
  int sinceKey_ = -1;         // pictures since the last key picture; -1 before the first
};

}  // namespace brevanta
