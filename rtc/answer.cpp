#include "rtc/answer.h"

#include "rtc/text.h"

namespace brevanta::rtc {

namespace {

bool keptFeedback(const std::string& feedback) {
  std::string fb = toLower(trim(feedback));
  return fb == "nack" || fb == "nack pli" || fb == "goog-remb";
}

}  // namespace

bool isSupportedCodec(const std::string& mediaType, const std::string& format) {
  if (mediaType == "video") {
    return equalsIgnoreCase(format, "H264") || equalsIgnoreCase(format, "H265") ||
           equalsIgnoreCase(format, "HEVC");
  }
  if (mediaType == "audio") return equalsIgnoreCase(format, "opus");
  return false;
}

Description::Media answerMedia(const Description::Media& offered) {
  Description::Media answer(offered.type(), offered.mid(), reciprocal(offered.direction()));
  if (answer.direction() == Description::Direction::Unknown) {
    answer.setDirection(Description::Direction::SendRecv);
  }
  if (offered.isRemoved()) {
    answer.markRemoved();
    return answer;
  }
  for (int pt : offered.payloadTypes()) {
    const auto* map = offered.rtpMap(pt);
    if (!map || !isSupportedCodec(offered.type(), map->format)) continue;
    Description::Media::RtpMap chosen = *map;
    std::erase_if(chosen.rtcpFbs, [](const std::string& fb) { return !keptFeedback(fb); });
    answer.addRtpMap(std::move(chosen));
    return answer;
  }
  answer.markRemoved();
  return answer;
}

Description answerSkeleton(const Description& offer) {
  Description answer({}, Description::Type::Answer);
  for (int i = 0; i < offer.mediaCount(); ++i) answer.addMedia(answerMedia(*offer.media(i)));
  answer.setRole(offer.role() == Description::Role::Active ? Description::Role::Passive
                                                           : Description::Role::Active);
  answer.setIceOptions({"trickle"});
  return answer;
}

}  // namespace brevanta::rtc
