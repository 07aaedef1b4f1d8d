/*
 * Compares two snapshots of the sound server and lists what differs, and picks the sources a guest
 * can record from. Sinks and sources go through the same by-name comparison, told apart by the
 * change kinds passed in. Both public functions work on their arguments alone and keep no state.
 */
#include "platform/sound_devices.h"

#include <algorithm>

namespace brevanta {

namespace {

// The result points into `list`, so it is valid only while that vector lives unchanged; null means
// no such name.
const SoundDevice* findByName(const std::vector<SoundDevice>& list, const std::string& name) {
  for (const auto& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

void diffDevices(const std::vector<SoundDevice>& before, const std::vector<SoundDevice>& after,
                 SoundChange::Kind removed, SoundChange::Kind added, SoundChange::Kind port,
                 std::vector<SoundChange>& out) {
  // A renamed device matches nothing by name, so it shows up as one removal and one addition.
  for (const auto& d : before) {
    if (!findByName(after, d.name)) out.push_back({removed, d.name});
  }
  for (const auto& d : after) {
    const SoundDevice* old = findByName(before, d.name);
    if (!old) {
      out.push_back({added, d.name});
    } else if (old->activePort != d.activePort || old->activePortType != d.activePortType) {
      out.push_back({port, d.name});
    }
  }
}

}  // namespace

std::vector<SoundChange> diffSoundSnapshots(const SoundSnapshot& before, const SoundSnapshot& after) {
  std::vector<SoundChange> out;
  using K = SoundChange::Kind;
  // A default that became empty is reported too, with "" as its name.
  if (before.server.defaultSink != after.server.defaultSink) out.push_back({K::defaultSink, after.server.defaultSink});
  if (before.server.defaultSource != after.server.defaultSource) {
    out.push_back({K::defaultSource, after.server.defaultSource});
  }
  diffDevices(before.sinks, after.sinks, K::sinkRemoved, K::sinkAdded, K::sinkPort, out);
  diffDevices(before.sources, after.sources, K::sourceRemoved, K::sourceAdded, K::sourcePort, out);
  return out;
}

std::vector<SoundDevice> microphoneSources(const std::vector<SoundDevice>& sources) {
  std::vector<SoundDevice> out;
  std::copy_if(sources.begin(), sources.end(), std::back_inserter(out), [](const SoundDevice& d) {
    return !d.monitor && d.name != kEchoCancelSourceName;
  });
  return out;
}

}  // namespace brevanta
