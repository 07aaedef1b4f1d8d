#!/usr/bin/python3
"""The other peer for interop tests of our WebRTC layer: Debian's aiortc, sending a synthetic H.264
video stream. Signalling goes through files in a folder (SDP with the candidates inside, no trickle).

  aiortc_peer.py answer <dir> <seconds>   reads <dir>/offer.sdp, writes <dir>/answer.sdp
  aiortc_peer.py offer <dir> <seconds>    writes <dir>/offer.sdp, reads <dir>/answer.sdp

It ends after <seconds> of media, or earlier on a failed connection (exit code 1).
"""
import asyncio
import fractions
import os
import sys
import time

import numpy as np
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamTrack
from av import VideoFrame


class MovingPattern(MediaStreamTrack):
    kind = "video"

    def __init__(self):
        super().__init__()
        self.count = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        self.count += 1
        await asyncio.sleep(max(0.0, self.start + self.count / 30 - time.monotonic()))
        y = np.arange(240, dtype=np.uint16)[:, None]
        x = np.arange(320, dtype=np.uint16)[None, :]
        image = ((x + y + self.count * 4) % 256).astype(np.uint8)
        frame = VideoFrame.from_ndarray(np.stack([image] * 3, axis=-1), format="rgb24")
        frame.pts = self.count * 3000
        frame.time_base = fractions.Fraction(1, 90000)
        return frame


def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


async def read(path, timeout=15):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        await asyncio.sleep(0.02)
    with open(path) as f:
        return f.read()


async def main(mode, folder, seconds):
    pc = RTCPeerConnection()
    failed = asyncio.Event()

    @pc.on("connectionstatechange")
    def changed():
        print("state", pc.connectionState, flush=True)
        if pc.connectionState == "failed":
            failed.set()

    if mode == "answer":
        await pc.setRemoteDescription(RTCSessionDescription(await read(folder + "/offer.sdp"), "offer"))
        pc.addTrack(MovingPattern())
        await pc.setLocalDescription(await pc.createAnswer())
        write(folder + "/answer.sdp", pc.localDescription.sdp)
    else:
        pc.addTransceiver(MovingPattern(), direction="sendonly")
        await pc.setLocalDescription(await pc.createOffer())
        write(folder + "/offer.sdp", pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(await read(folder + "/answer.sdp"), "answer"))
    try:
        await asyncio.wait_for(failed.wait(), seconds)
        code = 1
    except asyncio.TimeoutError:
        code = 0
    await pc.close()
    return code


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3]))))
