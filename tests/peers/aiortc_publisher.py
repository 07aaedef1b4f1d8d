#!/usr/bin/python3
"""A second participant for the gateway tests, on an independent WebRTC stack (aiortc).

Joins a videoroom as a publisher and publishes a moving test picture until SIGTERM, then closes its
peer connection and its gateway session. Prints "published <feed id>" once the gateway has answered.

Usage: aiortc_publisher.py --url ws://127.0.0.1:PORT --room ROOM [--pin PIN] [--display NAME]
"""
import argparse
import asyncio
import fractions
import json
import random
import signal
import string
import sys
import time

import numpy as np
import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamTrack
from av import VideoFrame


class TestPicture(MediaStreamTrack):
    kind = "video"

    def __init__(self, width=320, height=240, fps=15):
        super().__init__()
        self.width, self.height, self.fps, self.count, self.start = width, height, fps, 0, None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        await asyncio.sleep(max(0.0, self.start + self.count / self.fps - time.monotonic()))
        picture = np.zeros((self.height, self.width, 3), np.uint8)
        x = (self.count * 8) % self.width
        picture[:, x:x + 16, :] = 255
        frame = VideoFrame.from_ndarray(picture, format="bgr24")
        frame.pts, frame.time_base = self.count * (90000 // self.fps), fractions.Fraction(1, 90000)
        self.count += 1
        return frame


class Gateway:
    """One WebSocket and one gateway session; replies matched by transaction, trickles kept aside."""

    def __init__(self, ws):
        self.ws, self.pending, self.session_id = ws, {}, None
        self.trickles = asyncio.Queue()

    async def read(self):
        async for text in self.ws:
            message = json.loads(text)
            kind, transaction = message.get("janus"), message.get("transaction")
            if transaction in self.pending:
                future, wait_for_event = self.pending[transaction]
                if kind == "ack" and wait_for_event:
                    continue
                del self.pending[transaction]
                future.set_result(message)
            elif kind == "trickle":
                self.trickles.put_nowait(message.get("candidate", {}))

    async def request(self, message, wait_for_event=False):
        message = dict(message, transaction="".join(random.choices(string.ascii_lowercase, k=12)))
        if self.session_id is not None:
            message["session_id"] = self.session_id
        future = asyncio.get_running_loop().create_future()
        self.pending[message["transaction"]] = (future, wait_for_event)
        await self.ws.send(json.dumps(message))
        reply = await asyncio.wait_for(future, 10)
        data = reply.get("plugindata", {}).get("data", {})
        if reply.get("janus") == "error" or "error" in data:
            raise RuntimeError(json.dumps(reply))
        return reply

    async def keep_alive(self):
        while True:
            await asyncio.sleep(10)
            await self.request({"janus": "keepalive"})


def with_candidates(sdp, candidates):
    """The gateway trickles its candidates (full trickle); put them into the bundle's first section."""
    lines = sdp.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("a=mid:"):
            lines[index + 1:index + 1] = ["a=" + c for c in candidates] + ["a=end-of-candidates"]
            break
    return "\r\n".join(lines) + "\r\n"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--room", required=True)
    parser.add_argument("--pin", default="")
    parser.add_argument("--display", default="aiortc")
    args = parser.parse_args()

    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)

    ws = await websockets.connect(args.url, subprotocols=["janus-protocol"])
    gateway = Gateway(ws)
    reader = asyncio.ensure_future(gateway.read())
    gateway.session_id = (await gateway.request({"janus": "create"}))["data"]["id"]
    keep_alive = asyncio.ensure_future(gateway.keep_alive())
    handle = (await gateway.request({"janus": "attach", "plugin": "janus.plugin.videoroom"}))["data"]["id"]

    join = {"request": "join", "ptype": "publisher", "room": args.room, "display": args.display}
    if args.pin:
        join["pin"] = args.pin
    joined = await gateway.request({"janus": "message", "handle_id": handle, "body": join}, True)
    feed = joined["plugindata"]["data"]["id"]

    pc = RTCPeerConnection()
    pc.addTrack(TestPicture())
    await pc.setLocalDescription(await pc.createOffer())
    published = await gateway.request({"janus": "message", "handle_id": handle,
                                       "body": {"request": "publish", "audio": False, "video": True},
                                       "jsep": {"type": "offer", "sdp": pc.localDescription.sdp}}, True)
    answer = published["jsep"]["sdp"]
    candidates = []
    if "a=candidate:" not in answer:
        while True:
            candidate = await asyncio.wait_for(gateway.trickles.get(), 10)
            if candidate.get("completed"):
                break
            candidates.append(candidate["candidate"])
    await pc.setRemoteDescription(RTCSessionDescription(sdp=with_candidates(answer, candidates), type="answer"))
    print("published", feed, flush=True)

    await stop.wait()
    keep_alive.cancel()
    await pc.close()
    await ws.close()
    reader.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
