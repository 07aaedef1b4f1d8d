// Packetizing and depacketizing one 1080p access unit (SPS, PPS and four slices), H.264 and H.265.
// Sizes: 40 KB (a typical inter frame at ~8 Mbit/s, 25 fps) and 250 KB (a key frame).
// Throughput is the access unit's bytes per second (MB/s).

#include <benchmark/benchmark.h>

#include <random>

#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/h265_rtp_packetizer.h"

namespace {

using namespace brevanta::rtc;

enum Codec { kH264, kH265 };

binary accessUnit(Codec codec, size_t size) {
  std::mt19937 random(7);
  auto unit = [&](binary& out, std::initializer_list<int> header, size_t bytes) {
    for (int b : {0, 0, 0, 1}) out.push_back(static_cast<byte>(b));
    for (int h : header) out.push_back(static_cast<byte>(h));
    // The bytes argument counts the header, so filling starts behind it. Values run from 1 to 255:
    // without a zero, no start code can appear inside a unit and split it in two.
    for (size_t i = header.size(); i < bytes; ++i) out.push_back(static_cast<byte>(1 + random() % 255));
  };
  binary out;
  out.reserve(size + 256);
  if (codec == kH264) {
    unit(out, {0x67}, 24);
    unit(out, {0x68}, 6);
    for (int slice = 0; slice < 4; ++slice) unit(out, {0x65}, size / 4);
  } else {
    unit(out, {0x40, 0x01}, 24);
    unit(out, {0x42, 0x01}, 40);
    unit(out, {0x44, 0x01}, 8);
    for (int slice = 0; slice < 4; ++slice) unit(out, {0x26, 0x01}, size / 4);
  }
  return out;
}

// StartSequence has to match accessUnit, which marks units with start codes rather than length
// prefixes.
std::shared_ptr<MediaHandler> packetizer(Codec codec) {
  auto config = std::make_shared<RtpPacketizationConfig>(0x5EED, "bench", 96, 90000);
  if (codec == kH264) return std::make_shared<H264RtpPacketizer>(NalSeparator::StartSequence, config);
  return std::make_shared<H265RtpPacketizer>(NalSeparator::StartSequence, config);
}

std::shared_ptr<MediaHandler> depacketizer(Codec codec) {
  if (codec == kH264) return std::make_shared<H264RtpDepacketizer>();
  return std::make_shared<H265RtpDepacketizer>();
}

const auto ignore = [](message_ptr) {};

void BM_Packetize(benchmark::State& state, Codec codec) {
  const binary frame = accessUnit(codec, static_cast<size_t>(state.range(0)));
  auto handler = packetizer(codec);
  uint32_t timestamp = 0;
  for (auto _ : state) {
    // The packetizer replaces the batch's contents, so a fresh message is built from frame each
    // time, and building it is part of the measured time.
    message_vector batch{make_message(frame.begin(), frame.end(), Message::Binary, std::make_shared<FrameInfo>(timestamp += 3000))};
    handler->outgoing(batch, ignore);
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_Depacketize(benchmark::State& state, Codec codec) {
  const binary frame = accessUnit(codec, static_cast<size_t>(state.range(0)));
  auto source = packetizer(codec);
  message_vector packets{make_message(frame.begin(), frame.end(), Message::Binary, std::make_shared<FrameInfo>(0))};
  // Packetizing happens once, before the timed loop; afterwards packets holds the RTP packets
  // instead of the access unit, and their number is what the counter reports.
  source->outgoing(packets, ignore);
  auto handler = depacketizer(codec);
  for (auto _ : state) {
    // The depacketizer turns its batch into frames in place, so each iteration works on a copy and
    // packets stays intact for the next.
    message_vector batch = packets;
    handler->incoming(batch, ignore);
    if (batch.size() != 1) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(batch.data());
  }
  state.counters["packets"] = static_cast<double>(packets.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_RoundTrip(benchmark::State& state, Codec codec) {
  const binary frame = accessUnit(codec, static_cast<size_t>(state.range(0)));
  auto out = packetizer(codec);
  auto in = depacketizer(codec);
  uint32_t timestamp = 0;
  for (auto _ : state) {
    message_vector batch{make_message(frame.begin(), frame.end(), Message::Binary, std::make_shared<FrameInfo>(timestamp += 3000))};
    out->outgoing(batch, ignore);
    in->incoming(batch, ignore);
    // Compares sizes only: a lost unit is noticed, altered payload bytes of the same length are
    // not.
    if (batch.size() != 1 || batch[0]->size() != frame.size()) state.SkipWithError("frame changed");
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Packetize, H264, kH264)->Arg(40 << 10)->Arg(250 << 10);
BENCHMARK_CAPTURE(BM_Depacketize, H264, kH264)->Arg(40 << 10)->Arg(250 << 10);
BENCHMARK_CAPTURE(BM_RoundTrip, H264, kH264)->Arg(40 << 10)->Arg(250 << 10);
BENCHMARK_CAPTURE(BM_Packetize, H265, kH265)->Arg(40 << 10)->Arg(250 << 10);
BENCHMARK_CAPTURE(BM_Depacketize, H265, kH265)->Arg(40 << 10)->Arg(250 << 10);
BENCHMARK_CAPTURE(BM_RoundTrip, H265, kH265)->Arg(40 << 10)->Arg(250 << 10);
