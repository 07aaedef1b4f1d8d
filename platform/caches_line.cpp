#include "platform/caches_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/paths.h"

namespace brevanta {

void appendCachesLine(const std::string& file, std::string_view text, int64_t maxBytes) {
  const auto dir = cachesDirectory();
  if (dir.empty()) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(stamp) + " ";
  line.append(text);
  line.push_back('\n');
  const auto path = dir / file;
  struct stat st;
  if (maxBytes > 0 && ::stat(path.c_str(), &st) == 0 && st.st_size > maxBytes) ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: a second write for a short remainder could land behind another writer's line. A regular
  // file takes a line this short whole or not at all.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace brevanta
