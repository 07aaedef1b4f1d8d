// One ICE agent (libnice, RFC 5245, trickle) with one stream of one component: BUNDLE and rtcp-mux.
//
// The agent runs on its own GLib main context and thread; every handler is called there, never inside
// a call of the owner. post() and postAfter() run the owner's work on that same thread, so a transport
// built on the agent needs no locks of its own for what only that thread touches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevanta::rtc {

class IceAgent {
public:
  enum class State { New, Checking, Connected, Failed };

  struct Server {
    enum class Kind { Stun, TurnUdp, TurnTcp, TurnTls };
    std::string host;
    uint16_t port = 3478;
    Kind kind = Kind::Stun;
    std::string username;
    std::string password;
  };

  struct Handlers {
    // One local candidate in SDP attribute form without "a=" ("candidate:1 1 UDP ...").
    std::function<void(const std::string& candidate)> localCandidate;
    std::function<void()> gatheringDone;
    std::function<void(State state)> stateChanged;
    std::function<void(const std::byte* data, size_t size)> received;
  };

  // Controlling when we make the offer. Of `servers`, the first STUN entry is used, and every TURN entry
  // over UDP or TCP; TURN over TLS cannot be done by libnice and is skipped with a log line.
  IceAgent(bool controlling, std::vector<Server> servers, Handlers handlers);
  // Drops the handlers at once; the thread ends after the agent is released on it. Never joins the
  // calling thread, so the owner may be destroyed from one of its own handlers.
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  std::string localUfrag() const;
  std::string localPassword() const;

  // The role can still change until the first connectivity check.
  void setControlling(bool controlling);
  // Host names of the servers are resolved first, on the agent's thread.
  void gather();
  void setRemoteCredentials(std::string ufrag, std::string password);
  // "candidate:...", with or without "a="; ignored when libnice cannot parse it.
  void addRemoteCandidate(std::string candidate);
  // The peer has no more candidates: once every pair has failed, the agent reports Failed.
  void endOfRemoteCandidates();
  // Sends one datagram on the selected pair. False before a pair is selected. Any thread.
  bool send(const std::byte* data, size_t size);

  void post(std::function<void()> task);
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
  bool isCurrent() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brevanta::rtc
