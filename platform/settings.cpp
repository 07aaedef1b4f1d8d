#include "platform/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace brevanta {

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings& Settings::standard() {
  static Settings settings(configDirectory() / "settings.json");
  return settings;
}

void Settings::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  values_ = nlohmann::json::object();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

void Settings::storeLocked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  static std::atomic<unsigned> counter{0};
  auto tmp = file_;
  tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  const std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) ::unlink(tmp.c_str());
}

std::optional<std::string> Settings::string(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str()) return v;
  }
  return std::nullopt;
}

bool Settings::boolean(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

bool Settings::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  return values_.contains(key);
}

void Settings::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  values_[key] = value;
  storeLocked();
}

void Settings::setNumber(const std::string& key, double value) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  values_[key] = value;
  storeLocked();
}

void Settings::setBoolean(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  values_[key] = value;
  storeLocked();
}

void Settings::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  if (values_.erase(key) > 0) storeLocked();
}

}  // namespace brevanta
