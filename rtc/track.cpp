#include "rtc/track.h"

#include <chrono>
#include <thread>

namespace brevanta::rtc {

namespace {

// A large frame leaves in groups with a short pause between them. Sent back to back, the 200-300
// packets of a 1080p key frame overflow the next hop's receive buffer (the gateway's socket dropped
// 200-400 datagrams a run); a pause of a millisecond every 8 packets (at most ~80 Mbit/s) spreads a
// 300 KB key frame over ~35 ms.
constexpr size_t kPacketsPerBurst = 8;
constexpr auto kPauseBetweenBursts = std::chrono::milliseconds(1);

}  // namespace

Track::Track(Description::Media description, std::weak_ptr<TrackTransport> transport)
    : description_(std::move(description)),
      transport_(std::move(transport)),
      send_([transport = transport_](message_ptr message) {
        if (!message) return;
        if (auto t = transport.lock()) t->sendMedia(message);
      }) {}

std::string Track::mid() const {
  std::lock_guard lock(mutex_);
  return description_.mid();
}

Description::Media Track::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void Track::setDescription(Description::Media description) {
  {
    std::lock_guard lock(mutex_);
    description_ = description;
  }
  chain_.media(description);
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  if (handler) handler->media(description());
  chain_.set(std::move(handler));
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) {
  if (!handler) return;
  handler->media(description());
  chain_.append(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  auto handlers = chain_.handlers();
  return handlers.empty() ? nullptr : handlers.front();
}

bool Track::isOpen() const { return open_ && !closed_; }
bool Track::isClosed() const { return closed_; }

void Track::open() {
  if (!closed_) open_ = true;
}

void Track::close() {
  closed_ = true;
  open_ = false;
  std::lock_guard lock(mutex_);
  frameCallback_ = nullptr;
  messageCallback_ = nullptr;
}

bool Track::runOutgoing(message_ptr message) {
  if (!isOpen()) return false;
  auto t = transport_.lock();
  if (!t) return false;
  message_vector batch{std::move(message)};
  chain_.outgoing(batch, send_);
  bool all = true;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0 && i % kPacketsPerBurst == 0) std::this_thread::sleep_for(kPauseBetweenBursts);
    all = t->sendMedia(batch[i]) && all;
  }
  return all;
}

bool Track::sendFrame(const byte* data, size_t size, FrameInfo info) {
  if (!data || size == 0) return false;
  return runOutgoing(make_message(data, size, Message::Binary, std::make_shared<FrameInfo>(info)));
}

bool Track::send(const byte* data, size_t size) {
  if (!data || size == 0) return false;
  return runOutgoing(make_message(data, size, Message::Binary));
}

void Track::onFrame(std::function<void(binary, FrameInfo)> callback) {
  std::lock_guard lock(mutex_);
  frameCallback_ = std::move(callback);
}

void Track::onMessage(std::function<void(binary)> callback) {
  std::lock_guard lock(mutex_);
  messageCallback_ = std::move(callback);
}

bool Track::requestKeyframe() { return isOpen() && chain_.requestKeyframe(send_); }

bool Track::requestBitrate(unsigned int bitrate) { return isOpen() && chain_.requestBitrate(bitrate, send_); }

void Track::incoming(message_vector messages) {
  if (closed_) return;
  chain_.incoming(messages, send_);
  std::function<void(binary, FrameInfo)> onFrame;
  std::function<void(binary)> onMessage;
  {
    std::lock_guard lock(mutex_);
    onFrame = frameCallback_;
    onMessage = messageCallback_;
  }
  for (auto& m : messages) {
    // The bytes move out when nothing else holds the message; a handler that kept it gets it intact.
    binary bytes;
    if (m.use_count() == 1) {
      bytes = std::move(static_cast<binary&>(*m));
    } else {
      bytes = static_cast<const binary&>(*m);
    }
    if (m->frameInfo) {
      if (onFrame) onFrame(std::move(bytes), *m->frameInfo);
    } else if (onMessage) {
      onMessage(std::move(bytes));
    }
  }
}

}  // namespace brevanta::rtc
