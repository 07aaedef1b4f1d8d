#include "janus/connection_grace.h"

#include <chrono>
#include <thread>
#include <utility>

namespace brevanta::janus {

ConnectionGrace::ConnectionGrace(int32_t graceSeconds, ReportSource source, Delay delay)
    : graceSeconds_(graceSeconds), source_(std::move(source)), delay_(std::move(delay)) {}

void ConnectionGrace::onState(rtc::PeerConnection::State state) {
  using State = rtc::PeerConnection::State;
  const Report report = source_ ? source_() : Report();
  if (!report) return;
  switch (state) {
    case State::Connected:
      generation_->fetch_add(1);
      report(true);
      break;
    case State::Failed:
    case State::Closed:
      generation_->fetch_add(1);
      report(false);
      break;
    case State::Disconnected: {
      if (graceSeconds_ <= 0) break;
      const uint32_t mine = generation_->fetch_add(1) + 1;
      delay_(graceSeconds_, [generation = generation_, mine, source = source_] {
        if (generation->load() != mine) return;
        if (const Report late = source()) late(false);
      });
      break;
    }
    case State::New:
    case State::Connecting:
      break;
  }
}

void ConnectionGrace::detachedDelay(int32_t seconds, std::function<void()> expire) {
  std::thread([seconds, expire = std::move(expire)] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    expire();
  }).detach();
}

}  // namespace brevanta::janus
