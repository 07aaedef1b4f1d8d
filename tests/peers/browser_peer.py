#!/usr/bin/env python3
"""Headless Chromium as an independent videoroom peer.

Serves browser_peer.html on 127.0.0.1, opens it in Chromium with the gateway, room and role in the
address, and prints each report of the page as one line: "published <feed id>", "answered {...}",
"progress {...}", "done {...}" or "error {...}". Ends with Chromium once the page is done (exit 0) or
failed (exit 1), or on SIGTERM."""
import argparse
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_peer.html")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True, help="the gateway's WebSocket address")
    parser.add_argument("--room", required=True)
    parser.add_argument("--feed", help="subscribe to this feed; publish the fake camera when absent")
    parser.add_argument("--display", default="browser")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()

    finished = threading.Event()
    outcome = {"ok": False}
    with open(PAGE, "rb") as f:
        page = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
            report = json.loads(self.rfile.read(length) or b"{}")
            kind, body = report.get("kind", "?"), report.get("body", {})
            if kind == "published":
                print("published " + body.get("id", ""), flush=True)
            else:
                print(kind + " " + json.dumps(body, sort_keys=True), flush=True)
            if kind in ("done", "error"):
                outcome["ok"] = kind == "done"
                finished.set()
            self.send_response(204)
            self.end_headers()

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    query = {"ws": args.url, "room": args.room, "seconds": str(args.seconds), "display": args.display}
    if args.feed:
        query["feed"] = args.feed
    address = "http://127.0.0.1:%d/?%s" % (server.server_address[1], urllib.parse.urlencode(query))

    profile = tempfile.TemporaryDirectory(prefix="brevanta-chromium-")
    # Root needs --no-sandbox; the fake camera (20 fps unless told) answers getUserMedia without a prompt. The gateway ignores
    # mDNS (.local) candidates, so the page must show its real addresses. Without the background-networking
    # flags Chromium keeps calling out of the closed namespace.
    command = [args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--disable-dev-shm-usage", "--disable-audio-output",
               "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream=fps=30",
               "--autoplay-policy=no-user-gesture-required",
               "--disable-features=WebRtcHideLocalIpsWithMdns",
               "--user-data-dir=" + profile.name, address]
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def end(*unused):
        finished.set()

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    finished.wait(args.seconds + 40)
    if not finished.is_set():
        print("error {\"message\": \"the page never finished\"}", flush=True)
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    server.shutdown()
    profile.cleanup()
    sys.exit(0 if outcome["ok"] else 1)


if __name__ == "__main__":
    main()
