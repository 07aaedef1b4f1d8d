// The Janus client's process-wide log hook.
#pragma once

#include <functional>
#include <string>

namespace brevanta::janus {

using LogSink = std::function<void(const std::string& line)>;

// Replaces the one sink; an empty sink removes it. Safe from any thread, the sink itself included.
void setLog(LogSink sink);
// Hands the line to the sink, which is called without any lock held; dropped when there is no sink.
void log(const std::string& line);

}  // namespace brevanta::janus
