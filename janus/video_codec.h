// The video codecs a feed is published in; the numbering also tags received frames and the link's
// encoder and decoder kinds.
#pragma once

namespace brevanta::janus {

enum class VideoCodec { H265 = 0, H264 = 1 };

}  // namespace brevanta::janus
