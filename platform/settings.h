// The user-defaults store: strings, booleans and numbers under dotted keys, kept in a flat JSON file that
// is written atomically, off the caller's thread. A missing file reads as empty; a corrupt one, or one
// larger than kSettingsMaxBytes, is renamed to "settings.json.broken-<time>" (and logged) so that the next
// write does not lose it, and reads as empty. A value of a type its reader cannot use reads as missing and is
// logged, once per key. Safe from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace brevanta {

// Settings are a few short values: a larger file is not read, so that it cannot hold up the start.
inline constexpr size_t kSettingsMaxBytes = 1 << 20;

class Settings {
public:
  explicit Settings(std::filesystem::path file);

  // settings.json in the program's configuration folder.
  static Settings& standard();

  std::optional<std::string> string(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  // Like the platform's boolForKey: false when missing; numbers are true when non-zero; the strings
  // "1", "true" and "yes" (any case) are true.
  bool boolean(const std::string& key) const;
  bool contains(const std::string& key) const;

  void setString(const std::string& key, const std::string& value);
  void setNumber(const std::string& key, double value);
  void setBoolean(const std::string& key, bool value);
  void remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

  // Writes go to the disk on a queue of their own, in order; this waits until every write of every store
  // made so far is there (a store reading its file first does the same).
  static void flushWrites();

private:
  void loadLocked() const;
  void setAsideLocked(const std::string& why) const;
  void storeLocked();
  // The log line for a value that a reader wanting `wanted` ignores; empty when the key was reported before.
  std::string ignoredLocked(const std::string& key, const nlohmann::json& value, const char* wanted) const;

  std::filesystem::path file_;
  mutable std::mutex m_;
  mutable bool loaded_ = false;
  mutable nlohmann::json values_;
  mutable std::set<std::string> reportedKeys_;
};

}  // namespace brevanta
