/*
 * Turns a publisher list into Feed values: anything but an array gives no feeds, while an object
 * without an id still gives one, its id empty.
 */
#include "janus/feed.h"

namespace brevanta::janus {

std::vector<Feed> parseFeeds(const Json& publishers) {
  std::vector<Feed> feeds;
  if (!publishers.is_array()) return feeds;
  for (const Json& entry : publishers) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    feeds.push_back(Feed{id == entry.end() ? std::string() : jsonText(*id), textMember(entry, "display", ""),
                         textMember(entry, "audio_codec", ""), textMember(entry, "video_codec", "")});
  }
  return feeds;
}

}  // namespace brevanta::janus
