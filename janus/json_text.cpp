/*
 * Wraps the JSON library so that bad text comes back as a value, not an exception: parsing is told
 * not to throw, and a value's kind is checked before it is read.
 */
#include "janus/json_text.h"

namespace brevanta::janus {

std::string writeJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseObject(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is no object either, so one test covers both.
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string textMember(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string jsonText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return writeJson(value);
}

const Json* pluginData(const Json& message) {
  const auto plugin = message.find("plugindata");
  if (plugin == message.end() || !plugin->is_object()) return nullptr;
  const auto data = plugin->find("data");
  if (data == plugin->end() || !data->is_object()) return nullptr;
  // Points into `message`, so it holds only while the caller keeps that message alive and
  // unchanged.
  return &*data;
}

Json idValue(const std::string& idText) {
  Json parsed = Json::parse(idText, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Json(idText);
  return parsed;
}

}  // namespace brevanta::janus
