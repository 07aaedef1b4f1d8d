#include "rtc/ice_agent.h"

#include <gio/gio.h>
#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/random.h"
#include "platform/system_log.h"
#include "platform/thread_reaper.h"
#include "rtc/consent_freshness.h"
#include "rtc/debug_log.h"

namespace brevanta::rtc {

namespace {

constexpr guint kComponent = 1;

// The receive buffer asked for on the selected socket: the most an unprivileged process gets on a
// kernel with default limits (net.core.rmem_max), which the kernel doubles for its bookkeeping. The
// default (rmem_default) holds only some 75 full-size datagrams, fewer than a large key frame brings
// at once.
constexpr int kReceiveBufferBytes = 212992;

void routeLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto handler = [](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
      debugLog(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    };
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libnice", "libnice-stun", "libnice-socket", "libnice-pseudotcp", "GLib-Net"}) {
      g_log_set_handler(domain, levels, handler, nullptr);
    }
    if (debugEnabled()) {
      nice_debug_enable(TRUE);
    } else {
      nice_debug_disable(TRUE);
    }
  });
}

// libnice takes IP literals only.
std::string resolve(const std::string& host, bool tcp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[NI_MAXHOST] = {};
  const bool ok = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0;
  freeaddrinfo(result);
  return ok ? text : std::string();
}

// What a binding response may carry; anything else that must be understood fails it.
constexpr uint16_t kKnownAttributes[] = {
    STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_USERNAME,
    STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_ERROR_CODE, STUN_ATTRIBUTE_PRIORITY,
    STUN_ATTRIBUTE_USE_CANDIDATE, STUN_ATTRIBUTE_ICE_CONTROLLED, STUN_ATTRIBUTE_ICE_CONTROLLING,
    STUN_ATTRIBUTE_FINGERPRINT, 0};

// RFC 7983: a STUN message starts with two zero bits and carries the magic cookie.
bool looksLikeStun(const guint8* data, size_t size) {
  return size >= 20 && (data[0] & 0xc0) == 0 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xa4 &&
         data[7] == 0x42;
}

double uniformDraw() { return static_cast<double>(randomUint64() >> 11) / static_cast<double>(1ULL << 53); }

IceAgent::State mapState(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
      return IceAgent::State::Checking;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      return IceAgent::State::Connected;
    case NICE_COMPONENT_STATE_FAILED:
      return IceAgent::State::Failed;
    default:
      return IceAgent::State::New;
  }
}

}  // namespace

struct IceAgent::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::string ufrag;
  std::string password;
  std::vector<Server> servers;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  Handlers handlers;  // mutex
  State reported = State::New;

  // Consent freshness, on the agent's thread only. libnice's own gives up after 10 s and never resends
  // a check, which kills live connections under moderate loss; ours follows RFC 7675.
  ConsentFreshness consent{&uniformDraw};
  StunAgent stun{};
  uint64_t tieBreaker = randomUint64();
  std::string remoteUfrag;
  std::list<std::string> remotePasswords;  // libstun keeps a pointer to the key of every request
  struct SentCheck {
    StunTransactionId id;
    std::vector<uint8_t> bytes;
  };
  std::map<uint32_t, SentCheck> sentChecks;
  // libnice 0.1.21 swallows every STUN answer it did not ask for, ours included, so the answers are
  // taken off the selected pair's socket before libnice reads it (see watchAnswers()).
  GSource* answerWatch = nullptr;
  int watchedFd = -1;

  Handlers copyHandlers() {
    std::lock_guard lock(mutex);
    return handlers;
  }

  // GLib hands the source over under locks that thread checkers cannot see; the task's flag, set last on
  // the posting thread and read first on the agent's, makes that hand-over (and so the order of the owner's
  // calls before the agent's teardown) visible to them.
  struct Posted {
    std::function<void()> task;
    std::atomic<bool> handedOver{false};
  };

  void attach(GSource* source, std::function<void()> task) {
    auto* posted = new Posted{std::move(task)};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          if (p->handedOver.load(std::memory_order_acquire)) p->task();
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
    GMainContext* target = context;
    posted->handedOver.store(true, std::memory_order_release);
    g_source_attach(source, target);
    g_source_unref(source);
  }

  void configureServers();
  void reportState(State s);
  void consentTick();
  void sendCheck(const ConsentFreshness::Send& send);
  void takeStun(const guint8* data, size_t size);
  bool watchAnswers();
  bool isOurAnswer(const guint8* data, size_t size) const;

  static void onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer self);
  static void onGatheringDone(NiceAgent*, guint, gpointer self);
  static void onStateChanged(NiceAgent*, guint, guint, guint state, gpointer self);
  static void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self);
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);

  ~Impl() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

void IceAgent::Impl::configureServers() {
  bool haveStun = false;
  bool tcpRelay = false;
  for (const Server& s : servers) {
    if (s.kind == Server::Kind::TurnTls) {
      systemLog("ice: TURN over TLS is not supported; skipping turns:" + s.host);
      continue;
    }
    if (s.kind == Server::Kind::Stun && haveStun) continue;
    const bool tcp = s.kind == Server::Kind::TurnTcp;
    const std::string ip = resolve(s.host, tcp);
    if (ip.empty()) {
      systemLog("ice: cannot resolve " + s.host + "; server skipped");
      continue;
    }
    if (s.kind == Server::Kind::Stun) {
      g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
      haveStun = true;
    } else {
      nice_agent_set_relay_info(agent, stream, kComponent, ip.c_str(), s.port, s.username.c_str(),
                                s.password.c_str(), tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
      tcpRelay = tcpRelay || tcp;
    }
  }
  // ICE-TCP host candidates only help when the relay path is TCP as well.
  g_object_set(agent, "ice-tcp", tcpRelay ? TRUE : FALSE, nullptr);
}

void IceAgent::Impl::reportState(State s) {
  if (s == State::New || s == reported) return;
  // libnice may go CONNECTED → CONNECTING when a pair is re-checked; that is not a state of ours.
  if (s == State::Checking && reported == State::Connected) return;
  reported = s;
  if (s == State::Connected && !consent.started() && !remotePasswords.empty()) {
    if (watchAnswers()) {
      consent.start(ConsentFreshness::Clock::now());
      consentTick();
    } else {
      // A relayed or TCP pair has no plain socket to watch: without answers there is no consent to keep.
      systemLog("ice: consent checks need a plain UDP pair; not checked on this connection");
    }
  }
  if (auto fn = copyHandlers().stateChanged) fn(s);
}

void IceAgent::Impl::consentTick() {
  if (stopping || reported == State::Failed) return;
  if (!watchAnswers()) return;  // the selected pair moved to where answers cannot be seen
  const auto now = ConsentFreshness::Clock::now();
  const ConsentFreshness::Step step = consent.poll(now);
  for (uint32_t number : step.forget) {
    auto it = sentChecks.find(number);
    if (it == sentChecks.end()) continue;
    stun_agent_forget_transaction(&stun, it->second.id);
    sentChecks.erase(it);
  }
  for (const ConsentFreshness::Send& send : step.send) sendCheck(send);
  if (consent.expired(now)) {
    systemLog("ice: consent lost, no answer to a check for 30 s");
    reportState(State::Failed);
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(consent.nextWake() - now);
  attach(g_timeout_source_new(static_cast<guint>(std::max<int64_t>(1, wait.count()))), [this] { consentTick(); });
}

void IceAgent::Impl::sendCheck(const ConsentFreshness::Send& send) {
  if (send.fresh) {
    gboolean controlling = FALSE;
    g_object_get(agent, "controlling-mode", &controlling, nullptr);
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    const uint32_t priority =
        nice_agent_get_selected_pair(agent, stream, kComponent, &local, &remote) && local ? local->priority : 0;
    const std::string username = remoteUfrag + ":" + ufrag;
    const std::string& key = remotePasswords.back();
    std::array<uint8_t, STUN_MAX_MESSAGE_SIZE_IPV4> buffer{};
    StunMessage message{};
    const size_t size = stun_usage_ice_conncheck_create(
        &stun, &message, buffer.data(), buffer.size(), reinterpret_cast<const uint8_t*>(username.data()),
        username.size(), reinterpret_cast<const uint8_t*>(key.data()), key.size(), false, controlling, priority,
        tieBreaker, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    if (size == 0) return;
    SentCheck check;
    stun_message_id(&message, check.id);
    check.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    sentChecks[send.check] = std::move(check);
  }
  auto it = sentChecks.find(send.check);
  if (it == sentChecks.end()) return;
  nice_agent_send(agent, stream, kComponent, static_cast<guint>(it->second.bytes.size()),
                  reinterpret_cast<const gchar*>(it->second.bytes.data()));
}

bool IceAgent::Impl::isOurAnswer(const guint8* data, size_t size) const {
  // A success or error response (class bits 0x0110 of a binding) to one of our transactions.
  if (!looksLikeStun(data, size) || data[0] != 0x01 || (data[1] != 0x01 && data[1] != 0x11)) return false;
  for (const auto& [number, check] : sentChecks) {
    if (std::equal(std::begin(check.id), std::end(check.id), data + STUN_MESSAGE_TRANS_ID_POS)) return true;
  }
  return false;
}

// A source on the agent's context, ahead of libnice's own: it is ready only while the next datagram
// waiting on the selected pair's socket is an answer to one of our checks, and then takes just that one.
// Everything else stays for libnice, which reads the socket right after.
bool IceAgent::Impl::watchAnswers() {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
  const int fd = socket ? g_socket_get_fd(socket) : -1;
  if (socket) g_object_unref(socket);
  if (fd < 0) return false;
  if (fd == watchedFd && answerWatch) return true;
  if (answerWatch) {
    g_source_destroy(answerWatch);
    g_source_unref(answerWatch);
  }
  // A plain poll record, not a unix-fd tag: GLib would call a source with a readable tag ready whatever
  // its check says, and the datagrams that are libnice's must stay where they are.
  struct Watch {
    GSource source;
    Impl* impl;
    GPollFD poll;
  };
  static const auto answerWaiting = [](Watch* w) {
    guint8 head[STUN_MAX_MESSAGE_SIZE_IPV4];
    const ssize_t n = recv(w->poll.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && w->impl->isOurAnswer(head, static_cast<size_t>(n));
  };
  static GSourceFuncs funcs = {
      nullptr,
      [](GSource* source) -> gboolean {
        auto* w = reinterpret_cast<Watch*>(source);
        return (w->poll.revents & G_IO_IN) && answerWaiting(w);
      },
      [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        auto* w = reinterpret_cast<Watch*>(source);
        guint8 answer[STUN_MAX_MESSAGE_SIZE_IPV4];
        if (!answerWaiting(w)) return G_SOURCE_CONTINUE;
        const ssize_t n = recv(w->poll.fd, answer, sizeof answer, MSG_DONTWAIT);
        if (n > 0) w->impl->takeStun(answer, static_cast<size_t>(n));
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(Watch));
  auto* watch = reinterpret_cast<Watch*>(source);
  watch->impl = this;
  watch->poll.fd = fd;
  watch->poll.events = G_IO_IN;
  watch->poll.revents = 0;
  g_source_add_poll(source, &watch->poll);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_attach(source, context);
  answerWatch = source;
  watchedFd = fd;
  return true;
}

void IceAgent::Impl::takeStun(const guint8* data, size_t size) {
  StunMessage message{};
  const auto noKeyFromUsername = [](StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t**, size_t*, void*) -> bool {
    return false;
  };
  if (stun_agent_validate(&stun, &message, data, size, noKeyFromUsername, nullptr) != STUN_VALIDATION_SUCCESS ||
      stun_message_get_class(&message) != STUN_RESPONSE) {
    return;
  }
  StunTransactionId id;
  stun_message_id(&message, id);
  for (const auto& [number, check] : sentChecks) {
    if (std::equal(std::begin(id), std::end(id), std::begin(check.id))) {
      debugLog("ice: consent check " + std::to_string(number) + " answered");
      consent.answered(number, ConsentFreshness::Clock::now());
      return;
    }
  }
}

void IceAgent::Impl::onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (!sdp) return;
  std::string text(sdp);
  g_free(sdp);
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (auto fn = self->copyHandlers().localCandidate) fn(text);
}

void IceAgent::Impl::onGatheringDone(NiceAgent*, guint, gpointer data) {
  if (auto fn = static_cast<Impl*>(data)->copyHandlers().gatheringDone) fn();
}

void IceAgent::Impl::onStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
  static_cast<Impl*>(data)->reportState(mapState(state));
}

void IceAgent::Impl::onSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate*, NiceCandidate*,
                                    gpointer) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  int size = kReceiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) {
    debugLog("ice: receive buffer of the selected socket " + std::to_string(size) + " bytes");
  }
  g_object_unref(socket);
}

void IceAgent::Impl::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // STUN that libnice passes on is no media of the owner's.
  if (looksLikeStun(reinterpret_cast<const guint8*>(buf), len)) return;
  std::function<void(const std::byte*, size_t)> fn;
  {
    std::lock_guard lock(self->mutex);
    fn = self->handlers.received;
  }
  if (fn && len > 0) fn(reinterpret_cast<const std::byte*>(buf), len);
}

IceAgent::IceAgent(bool controlling, std::vector<Server> servers, Handlers handlers)
    : impl_(std::make_shared<Impl>()) {
  routeLibraryLogs();
  Impl& d = *impl_;
  d.servers = std::move(servers);
  d.handlers = std::move(handlers);
  stun_agent_init(&d.stun, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  d.context = g_main_context_new();
  d.loop = g_main_loop_new(d.context, FALSE);
  d.agent = nice_agent_new_full(
      d.context, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE));
  g_object_set(d.agent, "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, nullptr);
  d.stream = nice_agent_add_stream(d.agent, 1);
  // Kept, so that asking for them never takes libnice's lock (there are no ICE restarts).
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(d.agent, d.stream, &ufrag, &pwd)) {
    d.ufrag = ufrag;
    d.password = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  g_signal_connect(d.agent, "new-candidate-full", G_CALLBACK(&Impl::onCandidate), &d);
  g_signal_connect(d.agent, "candidate-gathering-done", G_CALLBACK(&Impl::onGatheringDone), &d);
  g_signal_connect(d.agent, "component-state-changed", G_CALLBACK(&Impl::onStateChanged), &d);
  g_signal_connect(d.agent, "new-selected-pair-full", G_CALLBACK(&Impl::onSelectedPair), &d);
  nice_agent_attach_recv(d.agent, d.stream, kComponent, d.context, &Impl::onReceive, &d);

  d.thread = std::thread([impl = impl_] {
    impl->threadId = std::this_thread::get_id();
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    // The agent's sockets and timers live on this context: release it here, then drain what it queued.
    if (impl->answerWatch) {
      g_source_destroy(impl->answerWatch);
      g_source_unref(impl->answerWatch);
      impl->answerWatch = nullptr;
    }
    if (impl->agent) {
      nice_agent_attach_recv(impl->agent, impl->stream, kComponent, impl->context, nullptr, nullptr);
      g_object_unref(impl->agent);
      impl->agent = nullptr;
    }
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
}

IceAgent::~IceAgent() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers = {};
  }
  impl_->stopping = true;
  GMainLoop* loop = impl_->loop;
  impl_->attach(g_idle_source_new(), [loop] { g_main_loop_quit(loop); });
  joinOrHandOver(std::move(impl_->thread));
}

std::string IceAgent::localUfrag() const { return impl_->ufrag; }
std::string IceAgent::localPassword() const { return impl_->password; }

void IceAgent::setControlling(bool controlling) {
  post([impl = impl_.get(), controlling] {
    g_object_set(impl->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  });
}

void IceAgent::gather() {
  post([impl = impl_.get()] {
    impl->configureServers();
    if (!nice_agent_gather_candidates(impl->agent, impl->stream)) {
      debugLog("ice: gathering could not start");
      impl->reportState(State::Failed);
    }
  });
}

void IceAgent::setRemoteCredentials(std::string ufrag, std::string password) {
  post([impl = impl_.get(), ufrag = std::move(ufrag), password = std::move(password)] {
    nice_agent_set_remote_credentials(impl->agent, impl->stream, ufrag.c_str(), password.c_str());
    impl->remoteUfrag = ufrag;
    if (impl->remotePasswords.empty() || impl->remotePasswords.back() != password) {
      impl->remotePasswords.push_back(password);
    }
  });
}

void IceAgent::addRemoteCandidate(std::string candidate) {
  if (candidate.rfind("a=", 0) != 0) candidate.insert(0, "a=");
  post([impl = impl_.get(), candidate = std::move(candidate)] {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(impl->agent, impl->stream, candidate.c_str());
    if (!c) {
      debugLog("ice: unparsable remote candidate " + candidate);
      return;
    }
    if (c->component_id != kComponent) {
      // rtcp-mux: a component-2 candidate has nowhere to go.
      nice_candidate_free(c);
      return;
    }
    GSList* list = g_slist_append(nullptr, c);
    if (nice_agent_set_remote_candidates(impl->agent, impl->stream, kComponent, list) < 1) {
      debugLog("ice: remote candidate refused " + candidate);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
}

void IceAgent::endOfRemoteCandidates() {
  post([impl = impl_.get()] { nice_agent_peer_candidate_gathering_done(impl->agent, impl->stream); });
}

bool IceAgent::send(const std::byte* data, size_t size) {
  if (impl_->stopping || size == 0 || size > 65535) return false;
  return nice_agent_send(impl_->agent, impl_->stream, kComponent, static_cast<guint>(size),
                         reinterpret_cast<const gchar*>(data)) == static_cast<gint>(size);
}

void IceAgent::post(std::function<void()> task) {
  // Tasks run on the agent's thread while it lives; the Impl outlives them (the thread holds it).
  Impl* impl = impl_.get();
  impl->attach(g_idle_source_new(), [impl, task = std::move(task)] {
    if (!impl->stopping) task();
  });
}

void IceAgent::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  Impl* impl = impl_.get();
  impl->attach(g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count()))),
               [impl, task = std::move(task)] {
                 if (!impl->stopping) task();
               });
}

bool IceAgent::isCurrent() const { return impl_->threadId.load() == std::this_thread::get_id(); }

}  // namespace brevanta::rtc
