#pragma once
// The answer this layer gives to a remote offer: per section, the first codec it can depacketize
// with that codec's payload type and its nack, pli and remb feedback. Retransmission formats (rtx,
// red, ulpfec), transport-cc and header extensions are left out, so lost packets come back on the
// original SSRC and sequence numbers, where the receive chain's NACKs expect them.

#include "rtc/description.h"

namespace brevanta::rtc {

bool isSupportedCodec(const std::string& mediaType, const std::string& format);

// Direction is the reciprocal of the offered one; a section without a usable codec is removed.
Description::Media answerMedia(const Description::Media& offered);

// Type answer, every section answered, DTLS role chosen against the offer's setup. ICE credentials,
// fingerprint and candidates are the transport's to fill in.
Description answerSkeleton(const Description& offer);

}  // namespace brevanta::rtc
