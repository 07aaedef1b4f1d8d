// What the room tells a publisher without being asked, turned into the owner's events.
#include "janus/publisher.h"
#include "janus/publisher_impl.h"

namespace brevanta::janus {

namespace {

// Bounds the memory a gateway can make us spend on departed feeds; forgetting them all only risks
// one repeated report.
constexpr size_t kMaxGoneFeeds = 1024;

}  // namespace

void Publisher::handleEvent(const Json& data) {
  if (!data.is_object() || stopped()) return;
  const Events& events = impl_->events;

  if (textMember(data, "videoroom", "") == "destroyed") {
    if (events.onRoomDestroyed) events.onRoomDestroyed();
    return;
  }

  const auto publishers = data.find("publishers");
  if (publishers != data.end()) {
    const std::vector<Feed> feeds = parseFeeds(*publishers);
    feedsBack(feeds);
    if (!feeds.empty() && events.onPublishers) events.onPublishers(feeds);
  }

  if (const auto leaving = data.find("leaving"); leaving != data.end()) {
    if (*leaving == "ok" && textMember(data, "reason", "") == "kicked") {
      if (events.onKicked) events.onKicked();
    } else {
      feedGone(jsonText(*leaving));
    }
  }

  // Other participants hear of a kick only this way.
  if (const auto kicked = data.find("kicked"); kicked != data.end()) feedGone(jsonText(*kicked));

  if (const auto unpublished = data.find("unpublished"); unpublished != data.end() && *unpublished != "ok") {
    feedGone(jsonText(*unpublished));
  }

  if (publishers == data.end()) {
    const auto id = data.find("id");
    const auto display = data.find("display");
    if (id != data.end() && display != data.end() && display->is_string() && events.onDisplay) {
      events.onDisplay(jsonText(*id), display->get<std::string>());
    }
  }
}

void Publisher::feedsBack(const std::vector<Feed>& feeds) {
  std::lock_guard lock(impl_->mutex);
  for (const Feed& feed : feeds) impl_->goneFeeds.erase(feed.id);
}

void Publisher::feedGone(const std::string& feedId) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->goneFeeds.count(feedId)) return;
    if (impl_->goneFeeds.size() >= kMaxGoneFeeds) impl_->goneFeeds.clear();
    impl_->goneFeeds.insert(feedId);
  }
  if (impl_->events.onLeaving) impl_->events.onLeaving(feedId);
}

}  // namespace brevanta::janus
