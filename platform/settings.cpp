/*
 * Keeps the settings as a JSON object in memory, read from the file at the first access and not
 * again. Each change is made under the store's mutex and queues a snapshot of the whole text for a
 * writer thread shared by all stores. The writer works on its own copies of path and text and
 * takes no store's mutex, so a load can wait for it while holding one.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>

#include "platform/paths.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace brevanta {

namespace {

// Writes reach the disk (fsync) off the caller's thread, which is often the interface's; one queue for
// every store keeps them in the order they were made.
SerialQueue& writer() {
  static SerialQueue queue("brevanta.settings");
  return queue;
}

// The text goes to a temporary file that is then renamed over the real one, so a reader finds
// either the old text or the whole new one. On a failure the old file stays and the temporary one
// is removed.
void writeAtomically(const std::filesystem::path& file, const std::string& text) {
  // The error is not looked at here: without the folder, the open below fails and ends the write.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  static std::atomic<unsigned> counter{0};
  auto tmp = file;
  // Process id and counter keep writers from sharing a temporary file. It lies in the target's
  // folder because a rename cannot cross file systems.
  tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  // One write may take only part of the text, so the rest is offered again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename: otherwise a power cut could leave the new name on a file whose
  // contents never arrived.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings& Settings::standard() {
  static Settings settings(configDirectory() / "settings.json");
  return settings;
}

// The caller holds `m_`. Readers come here too, which is why the method is const and the fields it
// fills are mutable.
void Settings::loadLocked() const {
  if (loaded_) return;
  // Set before the file is tried, so a missing or broken one is not read again at each access; the
  // store goes on from the empty object.
  loaded_ = true;
  values_ = nlohmann::json::object();
  reportedKeys_.clear();
  // What this process has stored is on the disk before it is read back.
  flushWrites();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  // A file that is too large is told by its size, without reading any of it.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0);
  if (size > static_cast<std::streamoff>(kSettingsMaxBytes)) {
    in.close();
    setAsideLocked("is larger than " + std::to_string(kSettingsMaxBytes) + " bytes");
    return;
  }
  // A failed tellg gives -1, taken here as length 0. An empty text does not parse, so such a file
  // is set aside, as an empty one is.
  std::string text(static_cast<size_t>(std::max<std::streamoff>(size, 0)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since it was measured; only the bytes really read are parsed.
  text.resize(static_cast<size_t>(in.gcount()));
  in.close();
  // Without exceptions a syntax error gives a discarded value, which is no object. Broken text and
  // valid JSON of another shape, such as [1, 2], thus both end at the set-aside below.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    values_ = std::move(parsed);
    return;
  }
  setAsideLocked("cannot be read");
}

void Settings::setAsideLocked(const std::string& why) const {
  // The next write would replace what could still be read by hand (the service host, the name): keep it.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  auto aside = file_;
  aside += std::string(".broken-") + stamp;
  // Names have a resolution of one second: a second file set aside within it gets "-2", a third
  // "-3".
  for (int n = 2; std::filesystem::exists(aside); ++n) {
    aside = file_;
    aside += std::string(".broken-") + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    systemLog("settings: " + file_.string() + " " + why + " and cannot be set aside (" + ec.message() +
              "); starting from the defaults");
  } else {
    systemLog("settings: " + file_.string() + " " + why + "; kept as " + aside.string() +
              ", starting from the defaults");
  }
}

void Settings::storeLocked() {
  // Serialised and queued while the caller holds `m_`, so writes reach the queue in the order of
  // the changes and the last one holds them all. Invalid UTF-8 is replaced, since dump would
  // otherwise throw.
  writer().async([file = file_, text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"] {
    writeAtomically(file, text);
  });
}

// The queue runs its items in order, so once this empty one has run, the writes queued before it
// are finished.
void Settings::flushWrites() { writer().sync([] {}); }

std::string Settings::ignoredLocked(const std::string& key, const nlohmann::json& value, const char* wanted) const {
  if (!reportedKeys_.insert(key).second) return {};
  std::string held = value.type_name();
  // A text is shown, cut short: a stray document in a setting must not fill the log.
  if (value.is_string()) held = "the text " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 42);
  return "settings: " + key + " holds " + held + " where " + wanted + " is read; ignored";
}

// Each reader logs outside the store's lock what it ignored.
std::optional<std::string> Settings::string(const std::string& key) const {
  std::string ignored;
  {
    std::lock_guard<std::mutex> lock(m_);
    loadLocked();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Returned as JSON text: true reads as "true", and a 5 stored by setNumber, being a double, as
    // "5.0".
    if (it->is_number() || it->is_boolean()) return it->dump();
    ignored = ignoredLocked(key, *it, "a text");
  }
  if (!ignored.empty()) systemLog(ignored);
  return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
  std::string ignored;
  {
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
      // A leading number is enough: "12 ms" reads as 12. With "abc" strtod does not advance, and
      // the value is reported as ignored.
      if (end != s.c_str()) return v;
    }
    ignored = ignoredLocked(key, *it, "a number");
  }
  if (!ignored.empty()) systemLog(ignored);
  return std::nullopt;
}

bool Settings::boolean(const std::string& key) const {
  std::string ignored;
  {
    std::lock_guard<std::mutex> lock(m_);
    loadLocked();
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) {
      std::string s = it->get<std::string>();
      // The unsigned char matters: tolower is undefined for the negative values that bytes above
      // 127 can have as plain char.
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      // Other texts, "on" among them, are false without a log line.
      return s == "1" || s == "true" || s == "yes";
    }
    ignored = ignoredLocked(key, *it, "a switch");
  }
  if (!ignored.empty()) systemLog(ignored);
  return false;
}

bool Settings::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  return values_.contains(key);
}

void Settings::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  // Loading must come before the change: the whole object is written back, so the file's other
  // keys would be lost.
  loadLocked();
  values_[key] = value;
  // A new value gets a fresh report: after "abc" is stored here, number() logs the key once more.
  reportedKeys_.erase(key);
  storeLocked();
}

void Settings::setNumber(const std::string& key, double value) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  values_[key] = value;
  reportedKeys_.erase(key);
  storeLocked();
}

void Settings::setBoolean(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  values_[key] = value;
  reportedKeys_.erase(key);
  storeLocked();
}

void Settings::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_);
  loadLocked();
  // Removing an absent key changes nothing, so no write is queued.
  if (values_.erase(key) > 0) storeLocked();
}

}  // namespace brevanta
