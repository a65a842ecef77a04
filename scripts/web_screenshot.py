#!/usr/bin/env python3
"""Takes the README's picture of the web front panel in the middle of a wash.

Starts `sudora-vboard --web 127.0.0.1:0`, types a 15-minute wash on its console through the
page's own input API, fast-forwards to MINUTES into it, goes back to real time, and has headless
Chromium (DevTools protocol on a pipe) load the page, show the logic analyser's last 20 ms and
capture it.

    scripts/web_screenshot.py OUT.png [--minutes 5] [--vboard PROGRAM] [--image ELF]
"""
import argparse
import base64
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.request


def post(url, path, body=None):
    """Input as the page sends it: JSON (the server takes no other kind)."""
    data = json.dumps(body or {}).encode()
    request = urllib.request.Request(url + path, data=data, method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=5).read()


def state(url):
    return json.load(urllib.request.urlopen(url + "api/state", timeout=5))


def wait(url, check, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        s = state(url)
        if check(s):
            return s
        time.sleep(0.05)
    raise SystemExit("the board never got there")


class Chromium:
    """Chromium over --remote-debugging-pipe: NUL-ended JSON, commands on fd 3, answers on fd 4."""

    def __init__(self, width, height):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        self.profile = tempfile.TemporaryDirectory()

        def fds():
            # Through copies, in case a pipe's own number is 3 or 4.
            r, w = os.dup(to_r), os.dup(from_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             "--remote-debugging-pipe", f"--user-data-dir={self.profile.name}", f"--window-size={width},{height}",
             "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4, to_r, from_w), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.last = 0
        self.buffer = b""
        self.session = None

    def call(self, method, params=None, session=True):
        self.last += 1
        msg = {"id": self.last, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" in self.buffer:
                line, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(line)
                if answer.get("id") == self.last:
                    if "error" in answer:
                        raise SystemExit(f"{method}: {answer['error']}")
                    return answer.get("result", {})
            chunk = os.read(self.from_r, 1 << 20)
            if not chunk:
                raise SystemExit("chromium has gone")
            self.buffer += chunk

    def close(self):
        self.call("Browser.close", session=False)
        self.proc.wait(timeout=10)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=5.5)
    p.add_argument("--vboard", default=os.path.join(root, "build/host/vboard/sudora-vboard"))
    p.add_argument("--image", default=os.path.join(root, "build/firmware/firmware/Sudora/Sudora.elf"))
    args = p.parse_args()

    board = subprocess.Popen([args.vboard, args.image, "--web", "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
    try:
        url = re.search(r"http://\S+", board.stderr.readline()).group(0)
        wait(url, lambda s: s["sim_seconds"] > 0.5)
        for line, done in [("settimer 15", lambda s: s["status"]["programme"] == "Normal"),
                           ("loaddt", lambda s: s["status"]["detergent"] == "1"),
                           ("door close", lambda s: s["status"]["door"] == "Close"),
                           ("start", lambda s: s["status"]["run"] == "Running")]:
            post(url, "api/console", {"text": line + "\r"})
            wait(url, done)
        start = state(url)["sim_seconds"]
        post(url, "api/time/fast")
        wait(url, lambda s: s["sim_seconds"] >= start + args.minutes * 60, timeout=300)
        post(url, "api/time/realtime")
        time.sleep(2)

        chrome = Chromium(1400, 1180)
        target = chrome.call("Target.createTarget", {"url": "about:blank"}, session=False)
        chrome.session = chrome.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                     session=False)["sessionId"]
        chrome.call("Page.enable")
        chrome.call("Page.navigate", {"url": url})
        time.sleep(3)  # the stream's first state, the whole history, a few redraws of the plot
        # The logic analyser's last 20 ms: the motor's drive on PD0 and the LED's pins.
        chrome.call("Runtime.evaluate", {"expression": "document.getElementById('la-capture').click()"})
        time.sleep(2)
        shot = chrome.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(args.out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        chrome.close()
    finally:
        board.terminate()
        board.wait(timeout=10)


if __name__ == "__main__":
    main()
