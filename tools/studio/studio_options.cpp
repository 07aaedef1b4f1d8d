/*
 * Turns the command line into StudioOptions, reporting the first problem as a message and success
 * as an empty string. The arguments are read in one pass, with the room's details gathered on the
 * side. Checks and values that depend on several options wait until that pass is over, so options
 * may come in any order. Scripted answers are parsed into replies at once, but a 200 gets its room
 * body in that last step.
 */
#include "tools/studio/studio_options.h"

#include <charconv>

namespace brevanta::studio {

const char* const kStudioUsage =
    "usage: brevanta-studio [options]\n"
    "  --address ADDR       listen address (default 127.0.0.1)\n"
    "  --http-port N        serve plain HTTP on port N (0: any free port)\n"
    "  --https-port N       serve HTTPS on port N (0: any free port); needs --cert-dir\n"
    "  --cert-dir DIR       ca.pem, server.pem and server-key.pem; a test authority and a certificate for\n"
    "                       localhost and 127.0.0.1 are written there when missing (clients: SSL_CERT_FILE=DIR/ca.pem)\n"
    "  --janus-ws URL       the gateway WebSocket handed to guests; without it unscripted codes get 404\n"
    "  --janus-token TEXT   the gateway token handed to guests\n"
    "  --room ID            the videoroom id (default 1234)\n"
    "  --pin PIN            the room pin\n"
    "  --tag TEXT           the tag handed to guests\n"
    "  --ice URL            an ICE server address for guests (repeatable)\n"
    "  --lobby N            each room code is answered 202 N times before it is let in\n"
    "  --script CODE=LIST   answers for CODE, in order, the last repeating: comma-separated statuses, where\n"
    "                       200 is the room answer and 'banned' is 403 {\"error\":\"banned\"}\n"
    "  --down-bps N         pace speed-test downloads to N bytes per second\n"
    "  --up-bps N           hold upload answers back to N bytes per second\n"
    "  --help\n";

namespace {

// The whole text must be a decimal number in range: "80x", "+80", " 80" and an empty text are
// refused. `out` keeps its old value on failure.
bool parseNumber(const std::string& text, long long low, long long high, long long& out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

std::string parseScript(const std::string& spec, StudioOptions& options) {
  const auto eq = spec.find('=');
  // The first '=' ends the code, so a code cannot contain one; an empty code or list is refused.
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) return "--script wants CODE=LIST";
  const std::string code = spec.substr(0, eq);
  std::vector<std::string> items;
  // "202,200" gives "202" and "200". A trailing comma leaves an empty last item, which parseNumber
  // refuses.
  for (size_t start = eq + 1;;) {
    const auto comma = spec.find(',', start);
    items.push_back(spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A 200 stays empty here: it gets the room once every option is read (--janus-ws may come later).
  std::vector<Reply> replies;
  for (const auto& item : items) {
    long long status = 0;
    if (item == "banned") {
      replies.push_back(bannedReply());
    } else if (parseNumber(item, 100, 599, status)) {
      replies.push_back(Reply{static_cast<int>(status), "", {}});
    } else {
      return "--script: bad answer '" + item + "'";
    }
  }
  // A second --script for the same code replaces the first list.
  options.scripts[code] = std::move(replies);
  return {};
}

}  // namespace

std::string parseStudioOptions(const std::vector<std::string>& args, StudioOptions& options) {
  RoomAnswer room;
  room.room = "1234";
  bool haveRoom = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      continue;
    }
    // Every option but help takes a value, so an unknown one at the end of the line is reported as
    // wanting one too.
    if (i + 1 >= args.size()) return flag + " wants a value";
    // The next argument is taken as it stands: "--pin --tag" sets the pin to "--tag".
    const std::string& value = args[++i];
    long long n = 0;
    if (flag == "--address") {
      options.web.address = value;
    } else if (flag == "--http-port" || flag == "--https-port") {
      if (!parseNumber(value, 0, 65535, n)) return flag + ": bad port " + value;
      (flag == "--http-port" ? options.web.httpPort : options.web.httpsPort) = static_cast<uint16_t>(n);
    } else if (flag == "--cert-dir") {
      options.certDir = value;
    } else if (flag == "--janus-ws") {
      room.janusWs = value;
      // Just this option makes a room: --room, --pin or the others alone leave options.room
      // untouched.
      haveRoom = true;
    } else if (flag == "--janus-token") {
      room.janusToken = value;
    } else if (flag == "--room") {
      room.room = value;
    } else if (flag == "--pin") {
      room.pin = value;
    } else if (flag == "--tag") {
      room.tag = value;
    } else if (flag == "--ice") {
      room.iceServers.push_back({{"urls", nlohmann::json::array({value})}});
    } else if (flag == "--lobby") {
      if (!parseNumber(value, 0, 1'000'000, n)) return "--lobby: bad count " + value;
      options.lobbyWaits = static_cast<int>(n);
    } else if (flag == "--script") {
      if (auto error = parseScript(value, options); !error.empty()) return error;
    } else if (flag == "--down-bps" || flag == "--up-bps") {
      if (!parseNumber(value, 1, 1'000'000'000'000, n)) return flag + ": bad rate " + value;
      (flag == "--down-bps" ? options.speedTest.downBytesPerSecond : options.speedTest.upBytesPerSecond) =
          static_cast<double>(n);
    } else {
      return "unknown option " + flag;
    }
  }
  // Help waits until here, so a bad option is still reported, but the required ones are not asked
  // for.
  if (options.help) return {};
  if (!options.web.httpPort && !options.web.httpsPort) return "give --http-port or --https-port";
  if (options.web.httpsPort && options.certDir.empty()) return "--https-port needs --cert-dir";
  if (haveRoom) options.room = room;
  // For "--script AB=202,200" the first reply stays as it is and the second is replaced by the
  // room answer. Without a gateway URL a 200 is an error instead of an empty body.
  for (auto& [code, replies] : options.scripts) {
    for (auto& reply : replies) {
      if (reply.status != 200) continue;
      if (!haveRoom) return "--script " + code + ": 200 needs --janus-ws";
      reply = roomReply(room);
    }
  }
  if (!options.certDir.empty()) options.web.certificates = CertificateFiles::in(options.certDir);
  return {};
}

}  // namespace brevanta::studio
