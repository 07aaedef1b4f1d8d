/*
 * Passes batches of messages through an ordered list of handlers, and lets that list change while
 * another thread is running it. A published list is not edited: set and append build a new vector
 * and swap the pointer under the mutex, while a run copies the pointer under the same mutex and
 * then works without the lock. A slow handler therefore blocks nobody, and one that calls back
 * into the chain does not deadlock. Slots left null are erased before the first handler and after
 * each one, so the next stage and the caller get only real messages.
 */
#include "rtc/media_handler.h"

#include <algorithm>

namespace brevanta::rtc {

void MediaHandler::media(const Description::Media&) {}
void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}
bool MediaHandler::requestKeyframe(const message_callback&) { return false; }
bool MediaHandler::requestBitrate(unsigned int, const message_callback&) { return false; }

namespace {

// A handler can drop a message by resetting its slot; the remaining messages keep their order,
// which matters for RTP packets.
void dropEmptySlots(message_vector& messages) {
  std::erase(messages, nullptr);
}

}  // namespace

void MediaHandlerChain::set(std::shared_ptr<MediaHandler> handler) {
  auto next = std::make_shared<std::vector<std::shared_ptr<MediaHandler>>>();
  // A null handler leaves the new list empty, so set(nullptr) clears the chain.
  if (handler) next->push_back(std::move(handler));
  std::lock_guard lock(mutex_);
  handlers_ = std::move(next);
}

void MediaHandlerChain::append(std::shared_ptr<MediaHandler> handler) {
  if (!handler) return;
  std::lock_guard lock(mutex_);
  // Copied because a run may be iterating the current vector, which push_back could reallocate.
  // The copy is made under the lock: two appends copying the same list at once would lose one
  // handler.
  auto next = handlers_ ? std::make_shared<std::vector<std::shared_ptr<MediaHandler>>>(*handlers_)
                        : std::make_shared<std::vector<std::shared_ptr<MediaHandler>>>();
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
}

// Null until the first set or append, so callers check the pointer as well as the list.
std::shared_ptr<const std::vector<std::shared_ptr<MediaHandler>>> MediaHandlerChain::snapshot() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

std::vector<std::shared_ptr<MediaHandler>> MediaHandlerChain::handlers() const {
  auto current = snapshot();
  return current ? *current : std::vector<std::shared_ptr<MediaHandler>>{};
}

bool MediaHandlerChain::empty() const {
  auto current = snapshot();
  return !current || current->empty();
}

void MediaHandlerChain::media(const Description::Media& description) const {
  if (auto current = snapshot()) {
    for (const auto& handler : *current) handler->media(description);
  }
}

void MediaHandlerChain::outgoing(message_vector& messages, const message_callback& send) const {
  dropEmptySlots(messages);
  if (auto current = snapshot()) {
    for (const auto& handler : *current) {
      handler->outgoing(messages, send);
      dropEmptySlots(messages);
    }
  }
}

void MediaHandlerChain::incoming(message_vector& messages, const message_callback& send) const {
  dropEmptySlots(messages);
  if (auto current = snapshot()) {
    for (auto it = current->rbegin(); it != current->rend(); ++it) {
      (*it)->incoming(messages, send);
      dropEmptySlots(messages);
    }
  }
}

bool MediaHandlerChain::requestKeyframe(const message_callback& send) const {
  auto current = snapshot();
  if (!current) return false;
  return std::any_of(current->begin(), current->end(),
                     [&](const auto& handler) { return handler->requestKeyframe(send); });
}

bool MediaHandlerChain::requestBitrate(unsigned int bitrate, const message_callback& send) const {
  auto current = snapshot();
  if (!current) return false;
  // With an empty list any_of gives false, the same answer as with no list at all.
  return std::any_of(current->begin(), current->end(),
                     [&](const auto& handler) { return handler->requestBitrate(bitrate, send); });
}

}  // namespace brevanta::rtc
