// Our peer connection against another WebRTC stack: Debian's aiortc sends H.264 to us, once with us
// offering (aiortc answers "active": we are the DTLS server) and once with aiortc offering (we answer
// "active" and are the client). Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/nal_unit.h"
#include "rtc/netns_check.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp_receiving_session.h"
#include "tests/fixtures/child_process.h"

namespace brevanta::rtc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPeerScript = fs::path(BREVANTA_SOURCE_DIR) / "rtc" / "interop" / "aiortc_peer.py";

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PeerConnection::State> states;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<binary> frames;

  void update(const std::function<void()>& f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds timeout = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

std::optional<std::string> waitForFile(const fs::path& file, std::chrono::seconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) return brevanta::testing::readFile(file);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Whole or not at all: the other side polls for the file.
void publish(const fs::path& file, const std::string& text) {
  brevanta::testing::writeFile(file.string() + ".tmp", text);
  fs::rename(file.string() + ".tmp", file);
}

// The peer keeps sending until it is stopped, and a track outlives the connection that made it: what its
// frames reach must live as long as the track's callback does.
void receiveH264(Track& track, const std::shared_ptr<Seen>& seen) {
  track.setMediaHandler(std::make_shared<H264RtpDepacketizer>());
  track.chainMediaHandler(std::make_shared<RtcpReceivingSession>());
  track.onFrame([seen](binary data, FrameInfo) { seen->update([&] { seen->frames.push_back(std::move(data)); }); });
}

class AiortcInterop : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (const std::string problem = testing::netnsProblem(); !problem.empty()) GTEST_FAIL() << problem;
  }
};

TEST_P(AiortcInterop, ReceivesItsH264AfterEitherSideOffers) {
  const bool weOffer = GetParam();
  brevanta::testing::TempDir dir("brevanta-aiortc");
  brevanta::testing::ChildProcess peer;
  std::string error;
  ASSERT_TRUE(peer.start({"/usr/bin/python3", kPeerScript.string(), weOffer ? "answer" : "offer", dir.path().string(), "8"},
                         dir.path() / "peer.log", {}, &error))
      << error;

  const auto shared = std::make_shared<Seen>();
  Seen& seen = *shared;
  PeerConnection pc;
  pc.onStateChange([&](PeerConnection::State s) { seen.update([&] { seen.states.push_back(s); }); });
  pc.onLocalCandidate([&](Candidate c) { seen.update([&] { seen.candidates.push_back(c); }); });
  pc.onGatheringStateChange([&](PeerConnection::GatheringState s) {
    if (s == PeerConnection::GatheringState::Complete) seen.update([&] { seen.gathered = true; });
  });
  pc.onTrack([&](std::shared_ptr<Track> track) {
    if (track->description().type() == "video") receiveH264(*track, shared);
  });
  // aiortc takes no trickled candidates: ours go inside the description once gathered.
  auto withCandidates = [&] {
    EXPECT_TRUE(seen.waitFor([&] { return seen.gathered; }));
    Description d = *pc.localDescription();
    std::lock_guard lock(seen.mutex);
    for (const Candidate& c : seen.candidates) d.addCandidate(c);
    d.endCandidates();
    return d.generateSdp();
  };

  if (weOffer) {
    Description::Video video("video", Description::Direction::RecvOnly);
    video.addH264Codec(102);
    receiveH264(*pc.addTrack(video), shared);
    pc.setLocalDescription();
    publish(dir.path() / "offer.sdp", withCandidates());
    const auto answer = waitForFile(dir.path() / "answer.sdp");
    ASSERT_TRUE(answer) << peer.log();
    pc.setRemoteDescription(Description(*answer, "answer"));
    EXPECT_EQ(pc.remoteDescription()->role(), Description::Role::Active);
  } else {
    const auto offer = waitForFile(dir.path() / "offer.sdp");
    ASSERT_TRUE(offer) << peer.log();
    pc.setRemoteDescription(Description(*offer, "offer"));
    publish(dir.path() / "answer.sdp", withCandidates());
    EXPECT_EQ(pc.localDescription()->role(), Description::Role::Active);
  }

  ASSERT_TRUE(seen.waitFor([&] {
    return !seen.states.empty() && seen.states.back() == PeerConnection::State::Connected;
  })) << peer.log();
  ASSERT_TRUE(seen.waitFor([&] { return seen.frames.size() >= 10; })) << "frames: " << seen.frames.size() << "\n"
                                                                      << peer.log();
  // The encoder's key frame arrives whole: parameter sets and an IDR slice.
  std::lock_guard lock(seen.mutex);
  bool sps = false, idr = false;
  for (const binary& frame : seen.frames) {
    for (auto unit : splitNalUnits(frame, NalSeparator::LongStartSequence)) {
      const int type = unit.empty() ? 0 : static_cast<int>(unit[0]) & 0x1f;
      sps = sps || type == 7;
      idr = idr || type == 5;
    }
  }
  EXPECT_TRUE(sps && idr) << "no complete key frame among " << seen.frames.size() << " frames";
}

INSTANTIATE_TEST_SUITE_P(Offerer, AiortcInterop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeOffer" : "AiortcOffers"; });

}  // namespace
}  // namespace brevanta::rtc
