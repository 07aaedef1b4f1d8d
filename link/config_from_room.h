// The Janus session configuration of a room: the only way the link layer builds one.
#pragma once

#include "janus/config.h"
#include "link/bv_link_room.h"

namespace brevanta {

// One IceServerSpec per text URL of each ICE entry ("urls", a list or one value, else "url"), each with
// the entry's text "username" and "credential" (empty otherwise); entries that are not objects yield none.
janus::Config ConfigFromRoom(const BVLinkRoom& room);

}  // namespace brevanta
