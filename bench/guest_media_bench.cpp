// The guest link's media roads per unit of work, with the link's own pieces:
// - camera send: a 1080p camera picture scaled to a long edge of 1280, encoded at 720p30 with the link's
//   nominal bitrate, packetized and SRTP-protected; per frame, as process CPU (every codec thread counted)
//   and as the share of one core that 30 such frames a second take;
// - audio send: 20 ms of microphone blocks through OpusSender, packetized and protected;
// - audio return: one protected Opus packet unprotected and decoded by OpusReceiver.
#include "link/camera_scaler.h"
#include "link/camera_sender.h"
#include "link/opus_receiver.h"
#include "link/opus_sender.h"
#include "link/video_test_support.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/srtp.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <time.h>

#include <cmath>
#include <condition_variable>
#include <numeric>
#include <thread>

namespace brevanta {
namespace {

using rtc::message_ptr;
using rtc::message_vector;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both directions of one SRTP association, keyed as DTLS would.
struct SrtpPair {
  std::unique_ptr<rtc::SrtpSession> sender, receiver;
  SrtpPair() {
    const auto profile = rtc::SrtpProfile::Aes128CmSha1_80;
    std::vector<uint8_t> material(2 * (rtc::srtpKeyLength(profile) + rtc::srtpSaltLength(profile)));
    std::iota(material.begin(), material.end(), uint8_t{1});
    std::string error;
    sender = rtc::SrtpSession::create(rtc::srtpKeysFromExport(profile, material, true), &error);
    receiver = rtc::SrtpSession::create(rtc::srtpKeysFromExport(profile, material, false), &error);
  }
};

// What the publisher's video track does with an access unit: packetize, then protect each packet.
class VideoWire {
public:
  explicit VideoWire(int64_t kind) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x5EED, "bench", 96, 90000);
    if (kind == 0) {
      _packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    } else {
      _packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    }
  }
  void send(const std::vector<uint8_t>& unit, uint32_t timestamp) {
    const auto* bytes = reinterpret_cast<const std::byte*>(unit.data());
    message_vector batch{rtc::make_message(bytes, unit.size(), rtc::Message::Binary,
                                           std::make_shared<rtc::FrameInfo>(timestamp))};
    _packetizer->outgoing(batch, [](message_ptr) {});
    for (auto& packet : batch) {
      _buffer.assign(packet->begin(), packet->end());
      _srtp.sender->protectRtp(_buffer);
      _bytes += _buffer.size();
    }
    std::lock_guard lock(_m);
    ++_frames;
    _delivered.notify_all();
  }
  void waitFor(uint64_t frames) {
    std::unique_lock lock(_m);
    _delivered.wait_for(lock, std::chrono::seconds(5), [&] { return _frames >= frames; });
  }
  uint64_t frames() {
    std::lock_guard lock(_m);
    return _frames;
  }
  uint64_t bytes() const { return _bytes; }

private:
  std::shared_ptr<rtc::MediaHandler> _packetizer;
  SrtpPair _srtp;
  std::vector<std::byte> _buffer;
  uint64_t _bytes = 0;
  std::mutex _m;
  std::condition_variable _delivered;
  uint64_t _frames = 0;
};

void BM_CameraSend(benchmark::State& state) {
  const int64_t kind = state.range(0);
  constexpr int kFps = 30;
  auto wire = std::make_shared<VideoWire>(kind);
  auto camera = CameraSender::create(
      videoEncoderFactory(), [wire](const std::vector<uint8_t>& unit, uint32_t ts) { wire->send(unit, ts); });
  camera->setCodec(kind);
  camera->setVideoFPS(kFps);
  camera->setMaxVideoBitrate(20'000'000);
  camera->applyQualityWish(QualityWish{1280, kFps, 0, 1});  // long edge 1280: 720p from the 1080p camera
  std::vector<PixelBufferRef> clip;
  for (int i = 0; i < 30; ++i) clip.push_back(testing::cameraFrame(1920, 1080, i));
  int64_t frame = 0;
  auto submit = [&] {
    camera->submitVideo(clip[static_cast<size_t>(frame % 30)], MediaTime{frame, kFps});
    ++frame;
    wire->waitFor(static_cast<uint64_t>(frame));
  };
  for (int i = 0; i < 2 * kFps; ++i) submit();  // the encoder's start-up is not the steady state
  const uint64_t framesBefore = wire->frames();
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) submit();
  const double cpu = processCpuSeconds() - cpuBefore;
  const double frames = static_cast<double>(wire->frames() - framesBefore);
  camera->stop();
  if (frames < 1) {
    state.SkipWithError("no frames came out");
    return;
  }
  state.counters["cpu_ms_per_frame"] = cpu / frames * 1e3;
  state.counters["core_share_at_30fps"] = cpu / frames * kFps;
  state.counters["kbit_per_frame"] = static_cast<double>(wire->bytes()) * 8 / 1000 / static_cast<double>(wire->frames());
  state.SetLabel(std::string(kind == 0 ? "H.265" : "H.264") + " 1080p camera -> 720p30, " +
                 std::to_string(std::thread::hardware_concurrency()) + " cores");
}
BENCHMARK(BM_CameraSend)->Arg(1)->Arg(0)->ArgNames({"kind"})->Iterations(150)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scaling step alone: a 1080p camera picture to a long edge of 1280 (and to 960x540 and 640x360), by
// the camera scaler, and by libswscale's bilinear filter (the same triangle filter) for comparison.
void BM_CameraScale(benchmark::State& state) {
  const int edge = static_cast<int>(state.range(0));
  const bool libswscale = state.range(1) != 0;
  CameraScaler scaler;
  std::vector<PixelBufferRef> clip;
  for (int i = 0; i < 4; ++i) clip.push_back(testing::cameraFrame(1920, 1080, i));
  const auto size = scaledSizeForEdge(1920, 1080, edge);
  auto out = PixelBuffer::create(PixelFormat::NV12, size->width, size->height);
  SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_NV12, size->width, size->height, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    const auto& camera = clip[static_cast<size_t>(i++ % 4)];
    if (!libswscale) {
      benchmark::DoNotOptimize(scaler.scaled(camera, edge));
      continue;
    }
    const uint8_t* srcPlanes[4] = {camera->data(0), camera->data(1), nullptr, nullptr};
    const int srcStrides[4] = {camera->stride(0), camera->stride(1), 0, 0};
    uint8_t* dstPlanes[4] = {out->data(0), out->data(1), nullptr, nullptr};
    const int dstStrides[4] = {out->stride(0), out->stride(1), 0, 0};
    benchmark::DoNotOptimize(sws_scale(sws, srcPlanes, srcStrides, 0, 1080, dstPlanes, dstStrides));
  }
  sws_freeContext(sws);
  state.SetLabel("NV12 1920x1080 -> " + std::to_string(size->width) + "x" + std::to_string(size->height));
}
BENCHMARK(BM_CameraScale)
    ->ArgsProduct({{1280, 960, 640}, {0, 1}})
    ->ArgNames({"edge", "libswscale"})
    ->Unit(benchmark::kMillisecond);

std::vector<float> speechLike(int frames) {
  std::vector<float> s(static_cast<size_t>(frames) * 2);
  uint32_t x = 7;
  for (int i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.4f;
    const float env = static_cast<float>(std::max(0.0, std::sin(2 * M_PI * 4.0 * i / 48000.0)));
    s[2 * i] = env * noise;
    s[2 * i + 1] = 0.7f * env * noise;
  }
  return s;
}

// 20 ms of microphone in two blocks of 480 frames, as a device hands them over, to a protected packet.
void BM_AudioSend(benchmark::State& state) {
  OpusSender sender(BVOpusEncoder::initWithChannels(2, 48'000), "bench");
  auto packetizer = std::make_shared<rtc::RtpPacketizer>(
      std::make_shared<rtc::RtpPacketizationConfig>(0xA0D10, "bench", 111, 48000));
  SrtpPair srtp;
  const auto input = speechLike(48'000);
  std::vector<std::byte> buffer;
  size_t at = 0;
  auto send = [&](const uint8_t* packet, size_t size, uint32_t timestamp) {
    message_vector batch{rtc::make_message(reinterpret_cast<const std::byte*>(packet), size, rtc::Message::Binary,
                                           std::make_shared<rtc::FrameInfo>(timestamp))};
    packetizer->outgoing(batch, [](message_ptr) {});
    buffer.assign(batch[0]->begin(), batch[0]->end());
    srtp.sender->protectRtp(buffer);
  };
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      sender.submit(input.data() + at, 480, false, send);
      at = (at + 960) % (input.size() - 960);
    }
  }
  state.SetLabel("stereo 48 kbit/s, per 20 ms");
}
BENCHMARK(BM_AudioSend)->Unit(benchmark::kMicrosecond);

// One protected return packet: unprotect, order check and decode.
void BM_AudioReturn(benchmark::State& state) {
  auto encoder = BVOpusEncoder::initWithChannels(2, 48'000);
  auto packetizer = std::make_shared<rtc::RtpPacketizer>(
      std::make_shared<rtc::RtpPacketizationConfig>(0xA0D10, "bench", 111, 48000));
  const auto input = speechLike(48'000);
  std::vector<std::vector<std::byte>> packets;
  for (int p = 0; p < 50; ++p) {
    auto opus = *encoder->encode(input.data() + static_cast<size_t>(p) * 1920);
    message_vector batch{rtc::make_message(reinterpret_cast<const std::byte*>(opus.data()), opus.size(),
                                           rtc::Message::Binary, std::make_shared<rtc::FrameInfo>(p * 960))};
    packetizer->outgoing(batch, [](message_ptr) {});
    packets.emplace_back(batch[0]->begin(), batch[0]->end());
  }
  OpusReceiver receiver(BVOpusDecoder::initWithChannels(2), "bench");
  uint16_t sequence = 0;
  int64_t frames = 0;
  // Each pass protects afresh with a new sequence number, so the receiver's replay check accepts it.
  SrtpPair srtp;
  std::vector<std::byte> wire;
  for (auto _ : state) {
    state.PauseTiming();
    wire = packets[sequence % packets.size()];
    wire[2] = std::byte(sequence >> 8);
    wire[3] = std::byte(sequence & 0xff);
    srtp.sender->protectRtp(wire);
    state.ResumeTiming();
    srtp.receiver->unprotectRtp(wire);
    receiver.receive(reinterpret_cast<const uint8_t*>(wire.data()) + 12, wire.size() - 12, sequence++,
                     [&](const float*, int32_t n) { frames += n; });
  }
  if (frames == 0) state.SkipWithError("nothing decoded");
  state.SetLabel("stereo 48 kbit/s, per 20 ms");
}
BENCHMARK(BM_AudioReturn)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanta
