// The guest id that identifies this installation to the web service across sessions.
#pragma once

#include <string>

#include "platform/settings.h"

namespace brevanta {

inline constexpr const char* kGuestIDKey = "brevanta.guest.id";

// The stored id when it has more than 11 characters; otherwise a new one (36 lowercase hexadecimal
// digits from 18 bytes of the system's secure random source), stored before it is returned.
std::string guestID(Settings& settings = Settings::standard());

}  // namespace brevanta
