// The whole guest road on one machine: a private Janus gateway and the studio's stand-in web service, a
// join request over HTTPS, the room description, a Janus session, a publisher that sends an encoded moving
// test picture and an Opus tone, and a subscriber on a second session that receives the guest's own feed
// back through the gateway and decodes it. Runs inside scripts/netns-run (the gateway never gathers on
// loopback).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brevanta::demo {

struct LoopbackOptions {
  std::string code = "DEMO-ROOM";
  std::string name = "Demo guest";
  double seconds = 10.0;
  int width = 1280;
  int height = 720;
  int fps = 30;
  int32_t bitrate = 2'500'000;
  enum class Codec { automatic, h264, h265 };
  // automatic: H.265 when this machine can encode it in real time (and BREVANTA_FORCE_H264 is unset),
  // else H.264, as the guest decides.
  Codec codec = Codec::automatic;
  // Progress lines; none when empty.
  std::function<void(const std::string& line)> log;
  // Asked once a second while the media runs: true ends the run early, cleanly (a signal, say).
  std::function<bool()> stopRequested;
};

struct LoopbackReport {
  std::string error;  // empty when the loop ran
  std::string codec;
  std::string codecReason;  // why that codec was chosen
  int framesSent = 0;      // pictures handed to the encoder
  int framesEncoded = 0;   // access units the encoder delivered (a busy encoder drops pictures)
  int framesDropped = 0;   // pictures the encoder never delivered
  int framesEncodedBeforeFirstReturn = 0;  // what was published before the subscription delivered
  int framesReceived = 0;
  int picturesDecoded = 0;
  int decodeFailures = 0;
  double meanPsnrDb = 0;  // luma, decoded pictures against the pictures sent
  double minPsnrDb = 0;
  int audioPacketsSent = 0;
  int audioPacketsReceived = 0;
  double audioPeakHz = 0;  // strongest frequency of the decoded return audio
  uint64_t publisherBytesSent = 0;
  uint64_t subscriberBytesReceived = 0;
};

LoopbackReport runLoopback(const LoopbackOptions& options);

}  // namespace brevanta::demo
