// Large access units through the real gateway: 1080p H.264 at 8 Mbit/s with a key frame every 2 s
// (key frames of about 250 KB, some 200 packets sent back to back) reach our subscriber without the
// kernel dropping any of them for want of receive buffer, and every picture decodes cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "janus/gateway_test_support.h"
#include "janus/log.h"
#include "janus/publisher.h"
#include "janus/subscriber.h"
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/video_test_support.h"
#include "tests/fixtures/janus_gateway.h"
#include "tests/fixtures/udp_sockets.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
using janus::testing::waitUntil;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kClipFrames = 2 * kFps;  // one key frame, then deltas: the clip loops on a key frame

using brevanta::testing::udpReceiveBufferErrors;

uint64_t ownDrops() {
  uint64_t drops = 0;
  for (const auto& socket : brevanta::testing::udpSockets()) drops += socket.ours ? socket.drops : 0;
  return drops;
}

TEST(LargeFramesGateway, KeyFramesOf250KBArriveWithoutKernelDropsAndDecodeClean) {
  // The clip is encoded first, so that the run measures the receive side, not a busy encoder. Its
  // second key frame is the one that counts: the encoder's rate control has settled by then.
  auto encoder = BVVideoEncoder::initWithKind(1, kWidth, kHeight, kFps, 8'000'000, /*keyFrameSeconds=*/2.0);
  ASSERT_TRUE(encoder);
  testing::EncodedClip encoded;
  encoded.attach(*encoder);
  testing::encodeFrames(*encoder, kWidth, kHeight, kFps, 0, 2 * kClipFrames, [](int) {});
  encoder->invalidate();
  auto all = encoded.units();
  ASSERT_EQ(all.size(), static_cast<size_t>(2 * kClipFrames));
  const std::vector<testing::EncodedUnit> units(all.begin() + kClipFrames, all.end());
  ASSERT_TRUE(units[0].key);
  std::map<std::vector<uint8_t>, int> clipIndex;
  for (int i = 0; i < kClipFrames; ++i) clipIndex.emplace(units[i].data, i);
  // The luma of each clip picture, so that measuring does not draw the pattern again per picture.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> references;
  for (int i = 0; i < kClipFrames; ++i) {
    const auto picture = testing::cameraFrame(kWidth, kHeight, kClipFrames + i, PixelFormat::I420);
    references.push_back(testing::packedLuma(*picture));
  }
  size_t largest = 0;
  for (const auto& unit : units) largest = std::max(largest, unit.data.size());
  std::cout << "key frame " << units[0].data.size() << " bytes, largest " << largest << std::endl;
  EXPECT_GT(units[0].data.size(), 150'000u) << "the clip's key frame is too small to show anything";

  brevanta::testing::JanusGateway gateway;
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  janus::Config config;
  config.ws = gateway.wsUrl();
  config.room = "5678";
  auto publisherSession = janus::testing::openSession(config, &error);
  auto subscriberSession = janus::testing::openSession(config, &error);
  ASSERT_TRUE(publisherSession && subscriberSession) << error;

  auto publisher = janus::testing::publishVideo(publisherSession, "large", &error);
  ASSERT_TRUE(publisher) << error << "\n" << gateway.log();

  // The sender loops the clip at 30 frames a second from its own thread.
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  struct Joiner {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joiner() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  };
  std::thread sender([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; sending; ++n) {
      std::this_thread::sleep_until(start + n * 33333us);
      const auto& unit = units[n % kClipFrames];
      publisher->sendVideo(unit.data.data(), unit.data.size(), 90000u + static_cast<uint32_t>(n) * 3000u);
      ++sent;
    }
  });
  Joiner stopSending{sending, sender};  // also when an assertion ends the test early

  struct Seen {
    std::mutex mutex;
    std::map<uint32_t, int> indexOfTimestamp;
    int frames = 0;
    int unknownFrames = 0;
    int pictures = 0;
    double minPsnr = 99;
    std::vector<double> psnrs;
  };
  auto seen = std::make_shared<Seen>();
  auto decoder = BVVideoDecoder::initWithKind(1);
  decoder->setNativeOutput(true);
  decoder->setOnPicture([seen, &references](PixelBufferRef picture, uint32_t timestamp) {
    int index = -1;
    {
      std::lock_guard lock(seen->mutex);
      auto it = seen->indexOfTimestamp.find(timestamp);
      if (it != seen->indexOfTimestamp.end()) index = it->second;
    }
    const double psnr = index < 0 ? 0 : testing::lumaPsnr(*picture, references[index]->data(), kWidth);
    std::lock_guard lock(seen->mutex);
    ++seen->pictures;
    seen->minPsnr = std::min(seen->minPsnr, psnr);
    seen->psnrs.push_back(psnr);
  });
  auto subscriber = janus::Subscriber::create(subscriberSession);
  subscriber->onVideoFrame = [seen, decoder, &clipIndex](const std::byte* data, size_t size, uint32_t timestamp,
                                                         janus::VideoCodec) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    {
      // The gateway passes the access units through unchanged: each one tells its clip picture.
      auto it = clipIndex.find(std::vector<uint8_t>(bytes, bytes + size));
      std::lock_guard lock(seen->mutex);
      ++seen->frames;
      if (it == clipIndex.end()) {
        ++seen->unknownFrames;
      } else {
        seen->indexOfTimestamp[timestamp] = it->second;
      }
    }
    decoder->decodeAnnexB(bytes, size, timestamp);
  };
  const long dropsBefore = udpReceiveBufferErrors();
  const uint64_t ownDropsBefore = ownDrops();
  ASSERT_EQ(janus::testing::subscribe(*subscriber, publisher->id()), "");

  // Three key frames after the first picture: six seconds.
  ASSERT_TRUE(waitUntil([&] { std::lock_guard lock(seen->mutex); return seen->pictures > 0; }, 15s))
      << "no picture; frames " << seen->frames << ", kernel receive-buffer drops "
      << udpReceiveBufferErrors() - dropsBefore;
  std::this_thread::sleep_for(6s);
  sending = false;
  if (sender.joinable()) sender.join();
  std::this_thread::sleep_for(300ms);
  const long dropsAfter = udpReceiveBufferErrors();
  const uint64_t ownDropsAfter = ownDrops();
  for (const auto& socket : brevanta::testing::udpSockets()) {
    if (socket.drops) std::cout << "udp port " << socket.port << (socket.ours ? " (ours)" : " (gateway)") << " dropped " << socket.drops << std::endl;
  }
  subscriber->stop();
  decoder->waitForPictures();
  decoder->invalidate();
  publisher->stop();
  subscriberSession->close();
  publisherSession->close();

  std::lock_guard lock(seen->mutex);
  std::cout << "sent " << sent << " frames; received " << seen->frames << ", decoded " << seen->pictures
            << ", PSNR min " << seen->minPsnr << " dB, decode failures " << decoder->failedFrames()
            << ", kernel receive-buffer drops " << dropsAfter - dropsBefore << " (" << ownDropsAfter - ownDropsBefore
            << " on this process's sockets)" << std::endl;
  EXPECT_GE(dropsBefore, 0);
  EXPECT_EQ(dropsAfter - dropsBefore, 0) << "datagrams dropped by the kernel for a full receive buffer";
  EXPECT_EQ(seen->unknownFrames, 0) << "frames that differ from every frame sent";
  EXPECT_GE(seen->pictures, 5 * kFps);
  EXPECT_GE(seen->minPsnr, 30.0);
  EXPECT_EQ(decoder->failedFrames(), 0);
}

}  // namespace
}  // namespace brevanta
