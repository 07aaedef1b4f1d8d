#include "rtc/track.h"

namespace brevanta::rtc {

Track::Track(Description::Media description, std::weak_ptr<TrackTransport> transport)
    : description_(std::move(description)), transport_(std::move(transport)) {}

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

message_callback Track::sender() const {
  return [transport = transport_](message_ptr message) {
    if (!message) return;
    if (auto t = transport.lock()) t->sendMedia(message);
  };
}

bool Track::runOutgoing(message_ptr message) {
  if (!isOpen()) return false;
  auto t = transport_.lock();
  if (!t) return false;
  message_vector batch{std::move(message)};
  chain_.outgoing(batch, sender());
  bool all = true;
  for (const auto& m : batch) all = t->sendMedia(m) && all;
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

bool Track::requestKeyframe() { return isOpen() && chain_.requestKeyframe(sender()); }

bool Track::requestBitrate(unsigned int bitrate) { return isOpen() && chain_.requestBitrate(bitrate, sender()); }

void Track::incoming(message_vector messages) {
  if (closed_) return;
  chain_.incoming(messages, sender());
  std::function<void(binary, FrameInfo)> onFrame;
  std::function<void(binary)> onMessage;
  {
    std::lock_guard lock(mutex_);
    onFrame = frameCallback_;
    onMessage = messageCallback_;
  }
  // Copies: a handler may still hold a message it passed on (a reordering buffer, a NACK store).
  for (const auto& m : messages) {
    if (m->frameInfo) {
      if (onFrame) onFrame(static_cast<const binary&>(*m), *m->frameInfo);
    } else if (onMessage) {
      onMessage(static_cast<const binary&>(*m));
    }
  }
}

}  // namespace brevanta::rtc
