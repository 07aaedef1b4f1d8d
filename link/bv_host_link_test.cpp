// The host link's roster, reports and wishes, driven through its room-event entry points without a
// gateway: guests are found and followed, but have no media.
#include "link/bv_host_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace brevanta {
namespace {

// Joins the fields of a feed's display text. The tests use them in this order: name, tag, picture
// format, four report numbers, then a pair of flags. Trailing fields may be left out.
const std::string US(1, kDisplaySeparator);

// Each test gets a link without a room and a clock that moves only when told to, and calls the
// entry points directly. The callbacks record what the link reports, so an unchanged count proves
// that nothing was reported.
class HostLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    BVHostLinkEnvironment environment;
    environment.clock = &clock;
    link = BVHostLink::initWithRoom(nullptr, environment);
    link->onRoster.set([this](const std::vector<BVLinkGuest>& roster) {
      ++rosters;
      lastRoster = roster;
    });
    // The rate is cut to whole bits per second, so a report can be compared as plain text such as
    // "3=900000".
    link->onGuestNetwork.set([this](const std::string& id, const BVLinkNetwork& n) {
      networks.push_back(id + "=" + std::to_string(static_cast<int64_t>(n.uploadBps)));
    });
  }
  // Runs after a test's own locals are gone, so a link that a test has already stopped must accept
  // a second stop and stay silent.
  void TearDown() override { link->stop(); }

  // The link is given this clock's address. Declared before the link, the clock is destroyed after
  // the fixture's reference to it.
  FakeClock clock{1'000'000'000'000};
  std::shared_ptr<BVHostLink> link;
  int rosters = 0;
  std::vector<BVLinkGuest> lastRoster;
  std::vector<std::string> networks;
};

// Of five feeds, 7 and 8 carry the host's own name prefixes and 3 is listed twice, which leaves
// guests 3 and 5. The whole batch makes one roster report, not one per guest.
TEST_F(HostLinkTest, FindsGuestsOnceAndNeverTheHostsFeeds) {
  link->sawFeeds({{"7", "__prog__", "", "h265"},
                  {"8", "__ret__3" + US + "0,0,0", "opus", ""},
                  {"3", "Ada" + US + "t1" + US + "1280x720@30", "opus", "h264"},
                  {"3", "Ada" + US + "t1" + US + "1280x720@30", "opus", "h264"},
                  {"5", "_", "opus", "h264"}});
  EXPECT_EQ(rosters, 1);
  ASSERT_EQ(lastRoster.size(), 2u);
  // Both -1 values mean that the display text brought no flags; a fifth field of "1,0" later turns
  // them into 1 and 0.
  EXPECT_EQ(lastRoster[0], (BVLinkGuest{"3", "Ada", "t1", "1280x720@30", -1, -1, ""}));
  EXPECT_EQ(lastRoster[1].identifier, "5");
  EXPECT_EQ(lastRoster[1].name, "_");

  link->sawFeeds({{"3", "Ada", "", ""}});  // a known guest again
  EXPECT_EQ(rosters, 1);
}

TEST_F(HostLinkTest, DisplayChangesReachTheRosterAndTheReports) {
  link->sawFeeds({{"3", "Ada" + US + "t1" + US + "1280x720@30", "opus", "h264"}});
  ASSERT_EQ(rosters, 1);

  link->guestChanged("3", "Ada" + US + "other tag" + US + "1280x720@30");  // the tag is not followed
  EXPECT_EQ(rosters, 1);
  EXPECT_EQ(lastRoster[0].tag, "t1");
  // The doubled separator leaves the report field empty, so "1,0" is read as the flags and not as
  // a report.
  link->guestChanged("3", "Ada Lovelace" + US + "t1" + US + "1280x720@30" + US + US + "1,0");
  EXPECT_EQ(rosters, 2);
  EXPECT_EQ(lastRoster[0], (BVLinkGuest{"3", "Ada Lovelace", "t1", "1280x720@30", 1, 0, ""}));
  link->guestChanged("3", "Ada Lovelace" + US + "t1" + US + "1280x720@30" + US + US + "x");  // kept
  EXPECT_EQ(rosters, 2);
  link->guestChanged("9", "Bob");  // not a guest
  // A display text with the host's return prefix is ignored even for a known guest, so Ada keeps
  // her name.
  link->guestChanged("3", "__ret__3");
  EXPECT_EQ(rosters, 2);

  // Four numbers make a report, three do not.
  link->guestChanged("3", "Ada Lovelace" + US + "t1" + US + "1280x720@30" + US + "900000,2000000,10,20");
  link->guestChanged("3", "Ada Lovelace" + US + "t1" + US + "1280x720@30" + US + "800000,2000000,10");
  // The first of the four numbers arrives as the upload rate. Had the three-number text counted,
  // "3=800000" would follow.
  EXPECT_EQ(networks, std::vector<std::string>{"3=900000"});

  // A guest that reported lately gets no estimate from the host; once its report is 6 s old it does.
  link->sawFeeds({{"4", "Bob", "", ""}});
  // Drops the guest's own report, so that only what measureNetwork emits is compared.
  networks.clear();
  link->measureNetwork();
  // Guest 3 reported at this same clock reading and is skipped. Bob never reported, and without
  // media his estimate is 0.
  EXPECT_EQ(networks, std::vector<std::string>{"4=0"});
  clock.advanceSeconds(6);
  networks.clear();
  link->measureNetwork();
  EXPECT_EQ(networks, (std::vector<std::string>{"3=0", "4=0"}));
}

TEST_F(HostLinkTest, WishesAreBoundedAndRepeatedPressesCount) {
  link->sawFeeds({{"3", "Ada", "", ""}});
  // The result is used without a check, which works only because sawFeeds made the guest known
  // first.
  EXPECT_EQ(link->returnWishes("3")->quality, QualityWish{});  // no media, no first quality wish

  link->setMonitorMicrophone(0, -1, "3");
  EXPECT_EQ(link->returnWishes("3")->monitor, (MonitorWish{0, -1, 0, 0}));
  // The same values again raise the third number from 0 to 1, so a repeated press still differs
  // from the wish before it.
  link->setMonitorMicrophone(0, -1, "3");
  EXPECT_EQ(link->returnWishes("3")->monitor, (MonitorWish{0, -1, 1, 0}));
  // The 5 is cut to 1. The values differ from the last press, so the repeat count stays at 1.
  link->setMonitorMicrophone(5, 1, "3");
  EXPECT_EQ(link->returnWishes("3")->monitor, (MonitorWish{1, 1, 1, 0}));

  link->requestCameraEncoderForGuest("3", 200'000, 3, 15, 50, 7, 2);
  // Taken in order, 200,000 is cut to 100,000, 15 to 10, and 50 is raised to 100; 3 and 7 become
  // 0, while 2 passes unchanged.
  EXPECT_EQ(link->returnWishes("3")->encoder, (EncoderWish{100'000, 0, 10, 100, 0, 2}));
  link->requestCameraEdgeForGuest(640, 15, 360, "3");
  EXPECT_EQ(link->returnWishes("3")->request, (CameraRequest{640, 15, 360}));

  // Unknown ids change nothing.
  link->setMonitorMicrophone(1, 1, "nobody");
  EXPECT_FALSE(link->returnWishes("nobody"));
}

// The key is a count, not a flag. Two requests at one clock reading raise it once, and a request
// half a second later raises it again.
TEST_F(HostLinkTest, KeyFramesAskedOfAGuestArePacedByTheMonotonicClock) {
  link->sawFeeds({{"3", "Ada", "", ""}});
  link->requestGuestKeyFrame("3");
  link->requestGuestKeyFrame("3");
  EXPECT_EQ(link->returnWishes("3")->monitor.key, 1);
  clock.advanceSeconds(0.5);
  link->requestGuestKeyFrame("3");
  EXPECT_EQ(link->returnWishes("3")->monitor.key, 2);
}

TEST_F(HostLinkTest, LeavingAndStoppingEndTheRoster) {
  std::vector<std::string> live;
  link->onGuestLive.set([&](const std::string& id, bool on) { live.push_back(id + (on ? "+" : "-")); });
  link->sawFeeds({{"3", "Ada", "", ""}, {"4", "Bob", "", ""}});
  // The first call removes guest 3 and reports "3-"; the second finds no such guest and reports
  // nothing.
  link->feedLeft("3");  // never live, still reported
  link->feedLeft("3");
  EXPECT_EQ(live, std::vector<std::string>{"3-"});
  EXPECT_EQ(lastRoster.size(), 1u);

  std::vector<BVLinkState> states;
  link->onState.set([&](BVLinkState s) { states.push_back(s); });
  link->setState(BVLinkStateLive);
  link->setState(BVLinkStateLive);
  link->setState(BVLinkStateLost);
  link->setState(BVLinkStateLive);
  link->stop();
  link->stop();
  link->setState(BVLinkStateLost);
  link->sawFeeds({{"6", "Cid", "", ""}});
  // Live is 1 and Lost is 2. The repeated Live is reported once, and neither stop nor the Lost set
  // after it adds an entry.
  EXPECT_EQ(states, (std::vector<BVLinkState>{1, 2, 1}));
  EXPECT_TRUE(link->roster().empty());
  EXPECT_EQ(live.size(), 1u);  // stop reports no guest as gone
}

// The common request belongs to the link, so it needs no guest. Its arguments are long edge, frame
// rate, short edge and orientation.
TEST_F(HostLinkTest, TheCommonCameraRequestReadsBackAsSet) {
  link->setRequestedCamera(1280, 25, 720, 2);
  EXPECT_EQ(link->requestedCameraEdge(), 1280);
  EXPECT_EQ(link->requestedCameraFPS(), 25);
  EXPECT_EQ(link->requestedCameraShortEdge(), 720);
  EXPECT_EQ(link->requestedCameraOrientation(), 2);
}

TEST_F(HostLinkTest, CallbacksMayBeReplacedWhileTheyAreCalled) {
  // A callback that replaces itself while it runs keeps running on the link's copy: what it holds stays
  // alive until it returns, and the next report reaches its successor.
  struct Held {
    // Sets the flag on destruction, which shows when the last copy of the callback holding it is
    // gone.
    explicit Held(bool& gone) : gone(gone) {}
    ~Held() { gone = true; }
    bool& gone;
  };
  bool heldGone = false;
  bool heldWhileRunning = false;
  int successorCalls = 0;
  auto held = std::make_shared<Held>(heldGone);
  link->onRoster.set([this, held, &heldGone, &heldWhileRunning, &successorCalls](const std::vector<BVLinkGuest>&) {
    link->onRoster.set([&successorCalls](const std::vector<BVLinkGuest>&) { ++successorCalls; });
    // Read after the replacement: had set destroyed the running callback, the flag would already
    // be true here.
    heldWhileRunning = !heldGone;
  });
  // Leaves the callback as the only owner, so heldGone follows the callback's lifetime and not
  // this local's.
  held.reset();
  link->sawFeeds({{"3", "Ada", "", ""}});
  EXPECT_TRUE(heldWhileRunning) << "the running callback was destroyed by its replacement";
  EXPECT_TRUE(heldGone) << "the replaced callback was kept after its call";
  // The report that was running when the slot changed does not reach the successor; the next one,
  // from feedLeft, does.
  EXPECT_EQ(successorCalls, 0);
  link->feedLeft("3");
  EXPECT_EQ(successorCalls, 1);

  // The slots are read on the gateway's thread while the owner writes them on its own.
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; !done; ++i) {
      // Each pass makes a new payload that only its two callbacks own, so calling a callback
      // already destroyed would touch freed memory.
      auto payload = std::make_shared<std::string>(64, static_cast<char>('a' + i % 26));
      link->onRoster.set([payload](const std::vector<BVLinkGuest>&) { (void)payload->size(); });
      link->onGuestLive.set([payload](const std::string&, bool) { (void)payload->size(); });
    }
  });
  // Each pass adds and removes the guest, so both slots are read while the owner thread rewrites
  // them.
  for (int i = 0; i < 10000; ++i) {
    link->sawFeeds({{"3", "Ada", "", ""}});
    link->feedLeft("3");
  }
  // Must come before join, since the owner's loop ends only on this flag.
  done = true;
  owner.join();
  EXPECT_TRUE(link->roster().empty());
}

}  // namespace
}  // namespace brevanta
