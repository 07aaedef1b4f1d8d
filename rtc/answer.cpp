/*
 * Builds the answer to a remote offer section by section. answerSkeleton() walks the offered
 * sections and answerMedia() picks one codec for each, or marks the section as removed when none
 * is usable. The role and the trickle option are set on the finished list.
 */
#include "rtc/answer.h"

#include "rtc/text.h"

namespace brevanta::rtc {

namespace {

// The whole entry must match, so "nack pli" is kept while other nack variants are dropped.
bool keptFeedback(const std::string& feedback) {
  std::string fb = toLower(trim(feedback));
  return fb == "nack" || fb == "nack pli" || fb == "goog-remb";
}

int codecRank(const std::string& format) {
  return equalsIgnoreCase(format, "H265") || equalsIgnoreCase(format, "HEVC") ? 1 : 0;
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
  // With no usable direction to mirror, the section is answered as sendrecv, the default in SDP.
  if (answer.direction() == Description::Direction::Unknown) {
    answer.setDirection(Description::Direction::SendRecv);
  }
  if (offered.isRemoved()) {
    answer.markRemoved();
    return answer;
  }
  // The offer's order is the offerer's wish; ours is H.265 over H.264, since the program picture is
  // worth the better codec whenever the gateway's room allows it.
  const Description::Media::RtpMap* chosen = nullptr;
  int chosenRank = 0;
  for (int pt : offered.payloadTypes()) {
    const auto* map = offered.rtpMap(pt);
    if (!map || !isSupportedCodec(offered.type(), map->format)) continue;
    const int rank = codecRank(map->format);
    // Strictly greater, so the first of equal rank stays: from H264, H265, H265 the second entry
    // is chosen.
    if (!chosen || rank > chosenRank) {
      chosen = map;
      chosenRank = rank;
    }
  }
  if (!chosen) {
    answer.markRemoved();
    return answer;
  }
  // A copy, because the offer is const and its feedback list is about to be trimmed.
  Description::Media::RtpMap kept = *chosen;
  std::erase_if(kept.rtcpFbs, [](const std::string& fb) { return !keptFeedback(fb); });
  answer.addRtpMap(std::move(kept));
  return answer;
}

Description answerSkeleton(const Description& offer) {
  Description answer({}, Description::Type::Answer);
  // Removed sections are added as well, since SDP matches the answer's sections to the offer's by
  // position.
  for (int i = 0; i < offer.mediaCount(); ++i) answer.addMedia(answerMedia(*offer.media(i)));
  // One side must be active in DTLS. An offer that leaves the choice open makes this side active.
  answer.setRole(offer.role() == Description::Role::Active ? Description::Role::Passive
                                                           : Description::Role::Active);
  answer.setIceOptions({"trickle"});
  return answer;
}

}  // namespace brevanta::rtc
