/*
 * Runs the speed test against a local studio service whose pacing and answers each test sets, and
 * checks the figures, the number of transfers and the failures. One test drives the HTTP client
 * directly on a fake clock to show which clock times a transfer. The last checks the sizing
 * arithmetic without any network.
 */
#include "session/speed_tester.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

#include "platform/http_client.h"
#include "session/service_host.h"
#include "session/studio_service_fixture.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;

// Transfers short enough for a test and long enough for the pacing to dominate.
SpeedTestLimits shortLimits() {
  // At 1,000,000 B/s the sized download would be 2,500,000 bytes. The maximum cuts it to
  // 1,000,000, about one second of transfer.
  SpeedTestLimits limits;
  limits.downloadProbe = 300'000;
  limits.uploadProbe = 200'000;
  limits.downloadMin = 200'000;
  limits.downloadMax = 1'000'000;
  limits.uploadMin = 200'000;
  limits.uploadMax = 500'000;
  return limits;
}

class SpeedTesterTest : public testing::StudioServiceTest {
protected:
  std::optional<SpeedFigures> run(SpeedTestLimits limits = shortLimits()) {
    bool finished = false;
    std::optional<SpeedFigures> result;
    httpSpeedTester(queue, settings, limits)([&](std::optional<SpeedFigures> figures) {
      finished = true;
      result = figures;
    });
    // The completion comes through the queue, so the queue has to be run here until it arrives.
    EXPECT_TRUE(queue.runUntil([&] { return finished; }, 60s));
    return result;
  }
};

TEST_F(SpeedTesterTest, FiguresFollowThePacingAtTwoRates) {
  for (double bytesPerSecond : {1'000'000.0, 2'500'000.0}) {
    SCOPED_TRACE(bytesPerSecond);
    studio::SpeedTestBehaviour paced;
    paced.downBytesPerSecond = bytesPerSecond;
    // Half the download rate, so figures returned in the wrong order would fall outside the
    // tolerance.
    paced.upBytesPerSecond = bytesPerSecond * 0.5;
    studio.service().setSpeedTest(paced);
    const auto before = studio.service().counters();
    const auto figures = run();
    ASSERT_TRUE(figures);
    std::printf("paced %.0f B/s down, %.0f B/s up: measured %.0f / %.0f bit/s\n", bytesPerSecond,
                bytesPerSecond * 0.5, figures->downloadBps, figures->uploadBps);
    // The pacing is in bytes and the figures in bits: 1,000,000 B/s must measure 8,000,000 bit/s,
    // give or take 1,600,000.
    EXPECT_NEAR(figures->downloadBps, bytesPerSecond * 8, bytesPerSecond * 8 * 0.2);
    EXPECT_NEAR(figures->uploadBps, bytesPerSecond * 0.5 * 8, bytesPerSecond * 0.5 * 8 * 0.2);
    const auto after = studio.service().counters();
    // Two each way, the probe and the sized transfer. A sized transfer that failed would be hidden
    // by the fallback to the probe's rate, but one never sent shows up here.
    EXPECT_EQ(after.downloads - before.downloads, 2u);
    EXPECT_EQ(after.uploads - before.uploads, 2u);
  }
}

TEST_F(SpeedTesterTest, FailedProbesAndBadAnswersFailTheTest) {
  struct Case {
    const char* name;
    studio::SpeedTestBehaviour behaviour;
  };
  studio::SpeedTestBehaviour noContent;
  // 204 is a success in HTTP, yet the test takes nothing but 200.
  noContent.downStatus = 204;
  studio::SpeedTestBehaviour empty;
  empty.emptyDownBody = true;
  studio::SpeedTestBehaviour upFails;
  // Both downloads succeed in this case, and their figure is still dropped: a result has both
  // directions or is none.
  upFails.upStatus = 500;
  // A download far beyond what was asked is cut at a margin instead of being counted for its whole length.
  studio::SpeedTestBehaviour endless;
  // The 300,000-byte probe is capped at 300,000 + 75,000 + 65,536 = 440,536 bytes, which this
  // passes many times over.
  endless.downExtraBytes = 64'000'000;
  const Case cases[] = {{"204", noContent}, {"empty 200", empty}, {"upload 500", upFails}, {"oversized", endless}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    studio.service().setSpeedTest(c.behaviour);
    EXPECT_FALSE(run());
  }
  // An invalid host setting fails without a request.
  settings.setString(kServiceHostKey, "bad host/x");
  EXPECT_FALSE(run());
}

// Transfer times come from the queue's monotonic clock, not from the wall clock or the thread that waits.
TEST_F(SpeedTesterTest, TransfersAreTimedOnTheQueuesClockAndCountedWithoutKeepingTheBody) {
  FakeClock clock;
  MainQueue fakeQueue(clock);
  HttpClient client(fakeQueue);
  studio.joinDesk().script("TIMEDROOM", {studio::Reply{202, "", 1s}});
  HttpRequest join;
  join.method = "POST";
  join.url = "https://" + studio.httpsHost() + "/api/brevanta/guest/join";
  join.body = R"({"code":"TIMEDROOM","name":"A","gid":"0123456789abcdef"})";
  std::optional<HttpResponse> response;
  client.send(join, [&](HttpResponse r) { response = std::move(r); });
  std::this_thread::sleep_for(200ms);  // the transfer is under way: the service holds its answer for 1 s
  // Moves the fake clock while the answer is held back. Without the pause above, the clock could
  // jump before the transfer's start was noted, and the 7 s would be missed.
  clock.advance(7s);
  ASSERT_TRUE(fakeQueue.runUntil([&] { return response.has_value(); }, 10s));
  EXPECT_EQ(response->status, 202);
  EXPECT_GE(response->elapsed, 7s);
  // The real wait is about 1 s. A wall-clock time would fail the lower bound, and real time added
  // to the fake 7 s would reach this one.
  EXPECT_LT(response->elapsed, 8s);

  HttpRequest down;
  down.url = "https://" + studio.httpsHost() + "/api/brevanta/speedtest/down?bytes=300000";
  down.countBodyOnly = true;
  down.maxResponseBytes = 400'000;
  // Without the reset the next wait would end at once on the join's response.
  response.reset();
  client.send(down, [&](HttpResponse r) { response = std::move(r); });
  ASSERT_TRUE(fakeQueue.runUntil([&] { return response.has_value(); }, 10s));
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->bodyBytes, 300'000u);
  // The 300,000 bytes were counted above, but none were kept.
  EXPECT_TRUE(response->body.empty());
}

TEST(SpeedTesterSizing, SecondTransfersTakeAboutTwoAndAHalfSecondsWithinBounds) {
  EXPECT_EQ(sizedTransfer(9'600'000, 1'000'000, 16'000'000), 3'000'000u);
  // 3,199,999 * 2.5 / 8 is just under 1,000,000, so the lower bound applies.
  EXPECT_EQ(sizedTransfer(3'199'999, 1'000'000, 16'000'000), 1'000'000u);
  // Comes to exactly 16,000,000, the upper bound itself.
  EXPECT_EQ(sizedTransfer(51'200'000, 1'000'000, 16'000'000), 16'000'000u);
  EXPECT_EQ(sizedTransfer(1e300, 500'000, 8'000'000), 8'000'000u);
  EXPECT_EQ(sizedTransfer(std::nan(""), 500'000, 8'000'000), 500'000u);
  // 1 ms counts as 10 ms: 4,800,000 bits / 0.01 s = 480,000,000 bit/s, a tenth of the unfloored
  // rate.
  EXPECT_DOUBLE_EQ(transferRate(600'000, 1ms), 480'000'000.0);
  EXPECT_DOUBLE_EQ(transferRate(600'000, 500ms), 9'600'000.0);
}

}  // namespace
}  // namespace brevanta
