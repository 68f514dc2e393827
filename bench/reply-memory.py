#!/usr/bin/python3
"""Peak memory of zelvo-agent while it answers one identities request whose
server reply is large, beside OpenSSH's ssh-agent answering its identities.

    /usr/bin/python3 bench/reply-memory.py BUILD_DIR [SIZE_MB ...]

BUILD_DIR holds the built zelvo-agent (build/release; a sanitizer build
inflates every figure). Starts, on loopback only, the fake Zelvo server and
zelvo-agent with fixed credentials; the fake answers each identities request
with SIZE_MB (default 6, 30 and 60) of empty principal keys, then a reply at
the decode limit made the same way. Prints, per reply, the daemon's peak
resident size (VmHWM) above its size before the request, as a multiple of the
reply's size (goal <= 10), and whether the request failed or the daemon ended.
Every process it starts is stopped by its PID at the end.
"""

import importlib.util
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IDENTITIES_REQUEST, IDENTITIES_ANSWER, FAILURE = 11, 12, 5
DECODE_LIMIT = 256 << 10  # authorizer/api/client.h


# The fake server's and the agents' start-up helpers of the daemon benchmark.
_spec = importlib.util.spec_from_file_location("daemon_bench", os.path.join(HERE, "daemon-bench.py"))
daemon_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(daemon_bench)
wait_for, status_kib = daemon_bench.wait_for, daemon_bench.rss_kib


def call(path, body):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(240)
    s.connect(path)
    try:
        s.sendall(struct.pack(">I", len(body)) + body)
        out = b""
        while len(out) < 4 or len(out) < 4 + struct.unpack(">I", out[:4])[0]:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        return out[4:]
    finally:
        s.close()


def empty_keys(size):
    """An identities reply of `size` bytes: empty principal keys, blanks to fill."""
    head, tail = '{"principal_keys":[{}', ']}'
    n = max(0, (size - len(head) - len(tail)) // 3)
    text = head + ",{}" * n + tail
    return text + " " * (size - len(text))


def main():
    build = os.path.abspath(sys.argv[1])
    sizes = [float(a) for a in sys.argv[2:]] or [6, 30, 60]
    agent_bin = os.path.join(build, "zelvo-agent-unix", "zelvo-agent")
    work = tempfile.mkdtemp(prefix="zelvo-reply-memory.")
    procs = []

    def start(argv, log):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, log), "w"),
                             stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    try:
        start(["/usr/bin/python3", os.path.join(ROOT, "tests", "fake-server", "server.py"), "--cert-dir",
               os.path.join(work, "server"), "--port-file", os.path.join(work, "port")], "server.log")
        if not wait_for(os.path.join(work, "port")):
            raise RuntimeError("fake server did not start")
        url = "https://127.0.0.1:%s" % open(os.path.join(work, "port")).read().strip()
        ca = os.path.join(work, "server", "ca.pem")
        tls = ssl.create_default_context(cafile=ca)

        def knobs(body):
            req = urllib.request.Request(url + "/_test/authorizer", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
            urllib.request.urlopen(req, context=tls, timeout=120).read()

        sock = os.path.join(work, "agent.sock")
        agent = start([agent_bin, "-d", "-s", "-a", sock, "-x", sock + ".x", "-zelvo", url, "-tls-cert", ca, "-config",
                       os.path.join(work, "none.json"), "-aws-credentials-file", os.path.join(work, "aws"),
                       "-user-credentials", "alice:alice-password"], "agent.log")
        if not wait_for(sock):
            raise RuntimeError("agent did not start")
        if call(sock, bytes([IDENTITIES_REQUEST]))[:1] != bytes([IDENTITIES_ANSWER]):
            raise RuntimeError("identities failed before any large reply")

        # ssh-agent's figure for the same request, for scale: it holds its keys itself.
        ssh_sock = os.path.join(work, "ssh-agent.sock")
        ssh_agent = start(["ssh-agent", "-D", "-a", ssh_sock], "ssh-agent.log")
        wait_for(ssh_sock)
        before = status_kib(ssh_agent.pid, "VmHWM")
        call(ssh_sock, bytes([IDENTITIES_REQUEST]))
        print("ssh-agent: identities answer, peak resident size %d KiB (grew %d KiB)" %
              (status_kib(ssh_agent.pid, "VmHWM"), status_kib(ssh_agent.pid, "VmHWM") - before))

        replies = [(int(mb * (1 << 20)), "%g MB of empty principal keys" % mb) for mb in sizes]
        replies.append((DECODE_LIMIT, "%d KiB (the decode limit) of empty principal keys" % (DECODE_LIMIT >> 10)))
        for size, name in replies:
            knobs({"force": {"identities": {"status": 200, "content_type": "application/json",
                                            "body": empty_keys(size)}}})
            # Peak resident size from now on: the kernel restarts VmHWM at the current size.
            with open("/proc/%d/clear_refs" % agent.pid, "w") as f:
                f.write("5")
            before = status_kib(agent.pid, "VmRSS")
            log_before = os.path.getsize(os.path.join(work, "agent.log"))
            try:
                reply = call(sock, bytes([IDENTITIES_REQUEST]))
                outcome = {IDENTITIES_ANSWER: "answered", FAILURE: "failed"}.get(reply[0] if reply else -1,
                                                                                 "no reply")
            except (OSError, EOFError) as e:
                outcome = "no reply (%s)" % e
            time.sleep(0.2)
            if agent.poll() is not None:
                print("zelvo-agent: %s: the daemon ended with status %s" % (name, agent.returncode))
                break
            with open(os.path.join(work, "agent.log"), errors="replace") as f:
                f.seek(log_before)
                refused = "Identities response too large" in f.read()
            if refused:
                outcome += " (server part refused as too large)"
            grew = status_kib(agent.pid, "VmHWM") - before
            print("zelvo-agent: %s: request %s; peak resident size grew %d KiB = %.2f times the reply "
                  "(goal <= 10); peak %d KiB" % (name, outcome, grew, grew * 1024.0 / size,
                                                  status_kib(agent.pid, "VmHWM")))
        knobs({"force": {}})
        print("zelvo-agent: identities afterwards: %s" %
              ("answered" if call(sock, bytes([IDENTITIES_REQUEST]))[:1] == bytes([IDENTITIES_ANSWER])
               else "failed"))
    finally:
        for p in procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
