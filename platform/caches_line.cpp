#include "platform/caches_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "platform/paths.h"

namespace brevanta {

void appendCachesLine(const std::string& file, std::string_view text) {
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
  const int fd = ::open((dir / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace brevanta
