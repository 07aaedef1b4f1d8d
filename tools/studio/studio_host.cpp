/*
 * Keeps one host link alive in a room and feeds it test picture and sound. Three threads share the
 * work: one draws and submits program pictures, one sends the return mix to the guests on the
 * roster, and one replaces a link that reported lost. The link's callbacks record state and
 * latency samples under `m_`, which the replacing thread and the text commands read. The mutex is
 * released before calls that stop or start a link, since its callbacks take the same mutex.
 */
#include "tools/studio/studio_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "platform/clock.h"
#include "platform/frame_marks.h"
#include "platform/test_pattern.h"

namespace brevanta::studio {

namespace {

// 960 frames at 48 kHz last 20 ms, the step by which returnLoop advances its deadline; the two
// have to change together.
constexpr int kBlockFrames = 960;
// Cap per guest. Once it is reached, later pictures are not recorded, so the figures describe the
// first 100,000; at 30 pictures a second that is about 55 minutes.
constexpr size_t kMaxLatencySamples = 100'000;

std::string guestLine(const BVLinkGuest& g) {
  char line[512];
  std::snprintf(line, sizeof line, "  guest %s \"%s\" tag \"%s\" formats \"%s\" mic %d speakers %d", g.identifier.c_str(),
                g.name.c_str(), g.tag.c_str(), g.cameraFormats.c_str(), g.monitorMicrophone, g.monitorSpeakers);
  return g.media.empty() ? std::string(line) : std::string(line) + " media \"" + g.media + "\"";
}

bool readInts(std::istringstream& in, std::vector<int64_t>& out, size_t count) {
  out.resize(count);
  for (auto& v : out) {
    if (!(in >> v)) return false;
  }
  return true;
}

// Takes a copy because nth_element reorders it. The index is floor(q * n), held to the last
// element: for 10 values 0.5 picks index 5, the upper of the two middle ones, and 0.95 picks index
// 9, the largest.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace

void SpeechLikeSignal::fill(float* out, int frames, int64_t start) {
  for (int i = 0; i < frames; ++i) {
    const int64_t n = start + i;
    const int64_t inSyllable = n % kPeriodFrames;
    float v = 0;
    if (inSyllable < kSyllableFrames) {
      // A raised-cosine envelope, with a steep first millisecond so the onset can be timed.
      const double phase = static_cast<double>(inSyllable) / kSyllableFrames;
      const double envelope = std::min(1.0, inSyllable / 48.0) * (0.6 + 0.4 * std::sin(M_PI * phase));
      // Time counts from the absolute frame, so blocks join without a phase jump. One period of
      // 24,000 frames is 0.5 s, or 75 whole cycles of 150 Hz, so each syllable starts at the same
      // phase.
      const double t = static_cast<double>(n) / 48'000.0;
      double voice = 0;
      // The weights 1 + 1/2 + ... + 1/6 add up to 2.45, so after the 0.25 scale the sample stays
      // within about 0.61 and cannot clip.
      for (int h = 1; h <= 6; ++h) voice += std::sin(2 * M_PI * 150.0 * h * t) / h;
      v = static_cast<float>(0.25 * envelope * voice);
    }
    out[2 * i] = out[2 * i + 1] = v;
  }
}

StudioHost::StudioHost(std::shared_ptr<BVLinkRoom> room, StudioHostOptions options)
    : options_(std::move(options)), room_(std::move(room)) {}

StudioHost::~StudioHost() { stop(); }

// Called from link callbacks and the keeper thread, without `m_` held, so a print hook may call
// link() but must do its own locking.
void StudioHost::print(const std::string& line) const {
  if (options_.print) {
    options_.print(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

void StudioHost::start() {
  if (running_.exchange(true)) return;
  // The link must exist before the threads start, because programLoop and returnLoop use link()
  // without a null check.
  openLink();
  programThread_ = std::thread([this] { programLoop(); });
  returnThread_ = std::thread([this] { returnLoop(); });
  keeperThread_ = std::thread([this] { keepLinkLoop(); });
}

std::shared_ptr<BVHostLink> StudioHost::link() const {
  std::lock_guard lock(m_);
  return link_;
}

void StudioHost::openLink() {
  auto link = BVHostLink::initWithRoom(room_, options_.environment);
  link->programFPS = options_.fps;
  link->programCodec = options_.programCodec;
  uint64_t serial = 0;
  {
    std::lock_guard lock(m_);
    // The serial and the pointer change under one lock, so a late callback of the old link
    // compares unequal and cannot mark the new one lost or flowing.
    serial = ++linkSerial_;
    link_ = link;
    lost_ = false;
    mediaFlowed_ = false;
  }
  link->onState.set([this, serial](BVLinkState state) { linkState(serial, state); });
  link->onMediaConnected.set([this, serial] {
    std::lock_guard lock(m_);
    if (serial == linkSerial_) mediaFlowed_ = true;
  });
  link->onRoster.set([this](const std::vector<BVLinkGuest>& roster) {
    print("host: roster, " + std::to_string(roster.size()) + " guest(s)");
    for (const BVLinkGuest& g : roster) print(guestLine(g));
  });
  link->onGuestLive.set([this](const std::string& id, bool live) {
    print("host: guest " + id + (live ? " live" : " not live"));
  });
  link->onGuestNetwork.set([this](const std::string& id, const BVLinkNetwork& n) {
    char line[256];
    std::snprintf(line, sizeof line, "host: guest %s network: up %.0f kbps, down %.0f kbps, %llu / %llu bytes",
                  id.c_str(), n.uploadBps / 1000, n.downloadBps / 1000, static_cast<unsigned long long>(n.uploadBytes),
                  static_cast<unsigned long long>(n.downloadBytes));
    print(line);
  });
  link->onGuestPicture.set([this](const std::string& id, PixelBufferRef picture) {
    const auto mark = readFrameMark(*picture);
    if (!mark) return;
    // Both stamps must come from the same clock. A mark of 1,000,000,000 ns read at 1,042,000,000
    // ns gives 42 ms.
    const double ms = (Clock::system().nowNanos() - static_cast<int64_t>(mark->captureNanos)) / 1e6;
    std::lock_guard lock(m_);
    auto& list = latencies_[id];
    if (list.size() < kMaxLatencySamples) list.push_back(ms);
  });
  // Started last, with the handlers set and `m_` free, so an early callback finds its handler and
  // can take the lock.
  link->start();
}

// State is updated under the lock, but printing, the budget call and the wake-up come after it, so
// neither the print hook nor the link is called while `m_` is held.
void StudioHost::linkState(uint64_t serial, BVLinkState state) {
  std::shared_ptr<BVHostLink> link;
  {
    std::lock_guard lock(m_);
    if (serial != linkSerial_) return;  // a replaced link
    link = link_;
    if (state == BVLinkStateLost) lost_ = true;
  }
  print("host: state " + std::to_string(state));
  if (state == BVLinkStateLive && options_.programBudget > 0) link->applyProgramBudget(options_.programBudget);
  if (state == BVLinkStateLost) linkLost_.notify_all();
}

void StudioHost::keepLinkLoop() {
  RejoinPause pauses;
  std::unique_lock lock(m_);
  while (running_) {
    linkLost_.wait(lock, [this] { return lost_ || !running_; });
    if (!running_) break;
    std::shared_ptr<BVHostLink> old = link_;
    // A live state only says that signalling is done: with its media blocked the link would be live and
    // lost again every few seconds.
    const LinkLoss loss = mediaFlowed_            ? LinkLoss::carriedMedia
                          : old->gatewayReached() ? LinkLoss::noMedia
                                                  : LinkLoss::unreachable;
    const auto pause = pauses.after(loss, Clock::system().nowNanos());
    // Released before stop(), which waits for the link's threads: one of them may be in a callback
    // that wants `m_`, and both would wait forever.
    lock.unlock();
    // Stopped off the link's own threads: its stop waits for them.
    old->stop();
    char line[80];
    std::snprintf(line, sizeof line, "host: link lost, joining again in %.1f s",
                  std::chrono::duration<double>(pause).count());
    print(line);
    lock.lock();
    // True means `running_` went false and the loop ends; a timeout returns false and a new link
    // is opened. Until then link() still hands out the stopped one.
    if (linkLost_.wait_for(lock, pause, [this] { return !running_; })) break;
    lock.unlock();
    openLink();
    lock.lock();
  }
}

// The keeper is joined first so that no new link can appear, then the feeding threads, and the
// link they use is stopped last. Must not be called from a print hook, which can run on the keeper
// thread and would then join itself.
void StudioHost::stop() {
  if (!running_.exchange(false)) return;
  {
    // Without this lock the notify could fall between the keeper's test of `running_` and its
    // sleep, and be lost.
    std::lock_guard lock(m_);  // the keeper checks `running_` under it
  }
  linkLost_.notify_all();
  if (keeperThread_.joinable()) keeperThread_.join();
  if (programThread_.joinable()) programThread_.join();
  if (returnThread_.joinable()) returnThread_.join();
  if (auto link = this->link()) link->stop();
}

void StudioHost::programLoop() {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(options_.fps, 1));
  // Deadlines advance by a fixed period instead of sleeping a full period after the work, so
  // drawing time does not add up to drift.
  auto next = std::chrono::steady_clock::now();
  for (uint32_t frame = 0; running_; ++frame) {
    auto picture = PixelBuffer::create(PixelFormat::I420, options_.width, options_.height);
    if (picture) {
      drawTestPattern(*picture, static_cast<int>(frame));
      const int64_t now = Clock::system().nowNanos();
      burnFrameMark(*picture, {static_cast<uint64_t>(now), frame});
      link()->submitProgram(std::move(picture), MediaTime{now / 1000, 1'000'000});
    }
    // A higher tier is taken only when it is still asked for 5 s later.
    if (frame == static_cast<uint32_t>(6 * options_.fps) && options_.programBudget > 0) {
      link()->applyProgramBudget(options_.programBudget);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

void StudioHost::returnLoop() {
  std::vector<float> block(kBlockFrames * 2);
  auto next = std::chrono::steady_clock::now();
  for (int64_t start = 0; running_; start += kBlockFrames) {
    SpeechLikeSignal::fill(block.data(), kBlockFrames, start);
    // 24,000 / 960 is 25, so a syllable start falls exactly on a block start, once in 25 blocks.
    // If kBlockFrames did not divide the period, some onsets would go unreported.
    if (options_.onSyllable && start % SpeechLikeSignal::kPeriodFrames == 0) options_.onSyllable(Clock::system().nowNanos());
    const auto link = this->link();
    for (const BVLinkGuest& guest : link->roster()) link->submitReturnAudio(block.data(), kBlockFrames, guest.identifier);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

std::vector<std::string> StudioHost::targets(const std::string& which) const {
  std::vector<std::string> ids;
  for (const BVLinkGuest& g : link()->roster()) {
    if (which == "all" || which == g.identifier) ids.push_back(g.identifier);
  }
  return ids;
}

// The samples are copied under the lock and ranked after it, so a long list does not hold up the
// picture callback. An unknown guest gives a count of 0 and zero times.
StudioHost::Latency StudioHost::guestLatency(const std::string& guestId) const {
  std::vector<double> values;
  {
    std::lock_guard lock(m_);
    auto it = latencies_.find(guestId);
    if (it != latencies_.end()) values = it->second;
  }
  return {values.size(), quantile(values, 0.5), quantile(values, 0.95)};
}

void StudioHost::clearLatency() {
  std::lock_guard lock(m_);
  latencies_.clear();
}

// Branches that take arguments parse them inside their condition, so a missing or non-numeric one
// falls through to "not understood" with the whole line.
std::string StudioHost::command(const std::string& line) {
  const std::shared_ptr<BVHostLink> current = link();
  if (!current) return "not started";
  std::istringstream in(line);
  std::string verb, who;
  in >> verb;
  std::vector<int64_t> v;
  std::string out;
  auto each = [&](const std::function<void(const std::string&)>& apply) {
    const auto ids = targets(who);
    if (ids.empty()) return std::string("no such guest: ") + who;
    for (const auto& id : ids) apply(id);
    return verb + " sent to " + std::to_string(ids.size()) + " guest(s)";
  };
  // Clamps instead of wrapping: 5,000,000,000 becomes 2,147,483,647.
  auto narrow = [](int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); };
  if (verb == "roster") {
    const auto roster = current->roster();
    out = std::to_string(roster.size()) + " guest(s)";
    for (const auto& g : roster) out += "\n" + guestLine(g);
  } else if (verb == "monitor" && (in >> who) && readInts(in, v, 2)) {
    out = each([&](const std::string& id) { current->setMonitorMicrophone(narrow(v[0]), narrow(v[1]), id); });
  } else if (verb == "encoder" && (in >> who) && readInts(in, v, 6)) {
    out = each([&](const std::string& id) {
      current->requestCameraEncoderForGuest(id, narrow(v[0]), v[1], narrow(v[2]), narrow(v[3]), narrow(v[4]),
                                          narrow(v[5]));
    });
  } else if (verb == "quality" && (in >> who) && readInts(in, v, 2)) {
    out = each([&](const std::string& id) { current->setQualityWish(id, narrow(v[0]), narrow(v[1])); });
  } else if (verb == "request" && (in >> who) && readInts(in, v, 3)) {
    out = each([&](const std::string& id) {
      current->requestCameraEdgeForGuest(narrow(v[0]), narrow(v[1]), narrow(v[2]), id);
    });
  } else if (verb == "key" && (in >> who)) {
    out = each([&](const std::string& id) { current->requestGuestKeyFrame(id); });
  } else if (verb == "common" && readInts(in, v, 4)) {
    current->requestCameraEdge(narrow(v[0]), narrow(v[1]), narrow(v[2]), narrow(v[3]));
    out = "common request sent";
  } else if (verb == "budget" && readInts(in, v, 1) && v[0] > 0) {
    current->applyProgramBudget(static_cast<uint32_t>(std::min<int64_t>(v[0], UINT32_MAX)));
    out = "program budget " + std::to_string(current->programBudget());
  } else if (verb == "latency") {
    // Every guest measured so far, also one that has left (the run script asks once the guest is gone).
    std::set<std::string> present;
    for (const auto& g : current->roster()) present.insert(g.identifier);
    std::vector<std::string> measured;
    {
      // The ids are copied out first because guestLatency takes `m_` again for each of them.
      std::lock_guard lock(m_);
      for (const auto& [id, values] : latencies_) measured.push_back(id);
    }
    out = "guest camera latency (capture -> decoded here):";
    for (const std::string& id : measured) {
      const Latency l = guestLatency(id);
      char text[200];
      std::snprintf(text, sizeof text, "\n  guest %s%s: %zu pictures, median %.1f ms, p95 %.1f ms", id.c_str(),
                    present.count(id) ? "" : " (left)", l.count, l.medianMs, l.p95Ms);
      out += text;
    }
    if (measured.empty()) out += " no guest picture measured";
  } else if (verb == "help" || verb.empty()) {
    out = "commands: roster | monitor ID|all MIC SPK | encoder ID|all KBPS MODE KEY PEAK PRIORITY PROFILE | "
          "quality ID|all EDGE KBPS | request ID|all EDGE FPS SHORT | common EDGE FPS SHORT ORIENTATION | "
          "key ID|all | budget BPS | latency";
  } else {
    out = "not understood: " + line;
  }
  return out;
}

}  // namespace brevanta::studio
