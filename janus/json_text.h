// Janus messages as text: one way to write them, one way to read them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brevanta::janus {

using Json = nlohmann::json;

// Compact, keys in ascending byte order, non-ASCII as is; invalid UTF-8 becomes U+FFFD instead of
// throwing (a display name cut inside a character must not end the session).
std::string writeJson(const Json& value);

// The object the text holds; nothing for invalid JSON or any other kind of value. Never throws.
std::optional<Json> parseObject(const std::string& text);

// A member's text, or `fallback` when the member is missing or not a text.
std::string textMember(const Json& object, const char* key, const std::string& fallback);

// A JSON value as the text it is known by: a text unchanged, null or missing empty, anything else its
// compact JSON ("4711" for the number 4711).
std::string jsonText(const Json& value);

// "plugindata"."data" of a gateway message when it is an object; null otherwise.
const Json* pluginData(const Json& message);

// The JSON value a held id text stands for: the number 4711 for "4711", the text itself when it does not
// parse.
Json idValue(const std::string& idText);

}  // namespace brevanta::janus
