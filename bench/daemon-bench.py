#!/usr/bin/python3
"""Side-by-side figures for zelvo-agent, each a ratio measured in one run.

    /usr/bin/python3 bench/daemon-bench.py BUILD_DIR [--quick]

BUILD_DIR holds the built zelvo-agent (build/release). Starts, on loopback
only, the fake Zelvo server, zelvo-agent with fixed credentials, and OpenSSH's
ssh-agent holding an RSA-2048 key; every process is stopped by its PID at the
end. Prints one line per figure with its goal.
"""

import concurrent.futures
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIGN_REQUEST, SIGN_RESPONSE, IDENTITIES_REQUEST, IDENTITIES_ANSWER = 13, 14, 11, 12
RSA_SHA2_512 = 4


def sstr(b):
    return struct.pack(">I", len(b)) + b


class AgentClient:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(240)
        self.sock.connect(path)

    def call(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)
        head = self._read(4)
        return self._read(struct.unpack(">I", head)[0])

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("agent closed the connection")
            out += chunk
        return out

    def identities(self):
        reply = self.call(bytes([IDENTITIES_REQUEST]))
        if reply[0] != IDENTITIES_ANSWER:
            raise RuntimeError("identities failed: %r" % reply[:40])
        n, pos, ids = struct.unpack(">I", reply[1:5])[0], 5, []
        for _ in range(n):
            ln = struct.unpack(">I", reply[pos:pos + 4])[0]
            blob = reply[pos + 4:pos + 4 + ln]
            pos += 4 + ln
            ln = struct.unpack(">I", reply[pos:pos + 4])[0]
            comment = reply[pos + 4:pos + 4 + ln]
            pos += 4 + ln
            ids.append((blob, comment))
        return ids

    def sign(self, blob, data):
        reply = self.call(bytes([SIGN_REQUEST]) + sstr(blob) + sstr(data) + struct.pack(">I", RSA_SHA2_512))
        if reply[0] != SIGN_RESPONSE:
            raise RuntimeError("sign failed: %r" % reply[:40])
        return reply

    def close(self):
        self.sock.close()


def per_call(fn, n):
    """Median of n timed calls, in seconds."""
    fn()
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def wait_for(path, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.001)
    return False


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def openssl_sign_seconds(work, n):
    """One RSA-2048 SHA-512 signature by the openssl command's own speed loop."""
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-mr", "rsa2048"], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("+F2:"):  # +F2:index:bits:signs-per-second:verifies-per-second
            return 1.0 / float(line.split(":")[3])
    raise RuntimeError("openssl speed printed no RSA line")


def main():
    # A thousand clients need more descriptors than the usual soft limit, in
    # the fake server as much as in the agent.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    rounds = 50 if quick else 300
    agent_bin = os.path.join(build, "zelvo-agent-unix", "zelvo-agent")
    work = tempfile.mkdtemp(prefix="zelvo-bench.")
    procs = []

    def start(argv, log, env=None):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, log), "w"),
                             stderr=subprocess.STDOUT, env=env)
        procs.append(p)
        return p

    try:
        start(["/usr/bin/python3", os.path.join(ROOT, "tests", "fake-server", "server.py"), "--cert-dir",
               os.path.join(work, "server"), "--port-file", os.path.join(work, "port")], "server.log")
        if not wait_for(os.path.join(work, "port")):
            raise RuntimeError("fake server did not start")
        url = "https://127.0.0.1:%s" % open(os.path.join(work, "port")).read().strip()
        ca = os.path.join(work, "server", "ca.pem")

        # Start-up to a listening socket, against an RSA-2048 key generation by the openssl command.
        starts, gens = [], []
        for i in range(3 if quick else 15):
            sock = os.path.join(work, "start%d.sock" % i)
            t = time.perf_counter()
            p = start([agent_bin, "-s", "-a", sock, "-x", sock + ".x", "-zelvo", url, "-tls-cert", ca, "-config",
                       os.path.join(work, "none.json"), "-aws-credentials-file", os.path.join(work, "aws")],
                      "start%d.log" % i)
            wait_for(sock)
            starts.append(time.perf_counter() - t)
            p.terminate()
            p.wait()
            t = time.perf_counter()
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                            os.path.join(work, "gen.pem")], check=True, capture_output=True)
            gens.append(time.perf_counter() - t)
        start_ms, gen_ms = statistics.mean(starts) * 1e3, statistics.mean(gens) * 1e3
        print("start-up to listening socket: %.1f ms; openssl RSA-2048 key generation: %.1f ms; "
              "difference %.1f ms (goal <= 20 ms)" % (start_ms, gen_ms, start_ms - gen_ms))

        sock = os.path.join(work, "agent.sock")
        agent = start([agent_bin, "-s", "-a", sock, "-x", sock + ".x", "-zelvo", url, "-tls-cert", ca, "-config",
                       os.path.join(work, "none.json"), "-aws-credentials-file", os.path.join(work, "aws"),
                       "-user-credentials", "alice:alice-password"], "agent.log")
        if not wait_for(sock):
            raise RuntimeError("agent did not start")
        c = AgentClient(sock)
        ids = c.identities()
        ephemeral = ids[-1][0]
        data = os.urandom(512)

        # Sign round trip against its floor and against ssh-agent.
        sign = per_call(lambda: c.sign(ephemeral, data), rounds)
        unknown = per_call(lambda: c.call(bytes([200])), rounds)
        bare = openssl_sign_seconds(work, rounds)
        keyfile = os.path.join(work, "rsa")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", keyfile], check=True)
        ssh_sock = os.path.join(work, "ssh-agent.sock")
        start(["ssh-agent", "-D", "-a", ssh_sock], "ssh-agent.log")
        wait_for(ssh_sock)
        subprocess.run(["ssh-add", "-q", keyfile], check=True, env=dict(os.environ, SSH_AUTH_SOCK=ssh_sock),
                       capture_output=True)
        o = AgentClient(ssh_sock)
        openssh_blob = o.identities()[0][0]
        openssh = per_call(lambda: o.sign(openssh_blob, data), rounds)
        floor = bare + unknown
        print("sign round trip: %.3f ms; floor (openssl sign %.3f ms + unknown-type round trip %.3f ms) %.3f ms; "
              "ratio %.2f (goal <= 1.1)" % (sign * 1e3, bare * 1e3, unknown * 1e3, floor * 1e3, sign / floor))
        print("sign round trip against OpenSSH ssh-agent (RSA-2048): %.3f ms / %.3f ms = %.2f (goal <= 0.6)" %
              (sign * 1e3, openssh * 1e3, sign / openssh))

        # Identities against the same certificate request sent by curl over a kept-alive connection.
        with open(os.path.join(work, "server", "requests.jsonl"), "w"):
            pass
        c.identities()
        entries = [json.loads(l) for l in open(os.path.join(work, "server", "requests.jsonl"))]
        req = [e for e in entries if e["path"].endswith("/ca/authorize")][-1]
        ident = per_call(lambda: c.identities(), rounds)
        n = rounds
        argv = ["curl", "-s", "--cacert", ca, "-w", "%{http_code} %{time_total}\\n", "-X", "POST",
                "--data-binary", "@" + os.path.join(work, "body")]
        with open(os.path.join(work, "body"), "wb") as f:
            import base64
            f.write(base64.b64decode(req["body_b64"]))
        for k, v in req["headers"]:
            if k.lower() not in ("host", "content-length", "accept-encoding", "connection"):
                argv += ["-H", "%s: %s" % (k, v)]
        argv += ["-o", "/dev/null", url + req["raw_path"]] * (n + 1)
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.splitlines()
        codes = {line.split()[0] for line in out}
        if codes != {"200"}:
            raise RuntimeError("curl's certificate requests answered %s" % sorted(codes))
        curl = statistics.median(float(line.split()[1]) for line in out[1:])
        peers = {e["peer_port"] for e in entries}
        print("  the agent's identities request: %d server calls over %d connection(s)" % (len(entries), len(peers)))
        print("identities request: %.3f ms; curl keep-alive certificate request: %.3f ms; ratio %.2f (goal <= 1.2)" %
              (ident * 1e3, curl * 1e3, ident / curl))

        # From here on the fake server answers identities with that reply, so the
        # crowd below measures the agent, not the server's certificate issuing.
        subprocess.run(argv[:argv.index("-o")] + ["-o", os.path.join(work, "reply"), url + req["raw_path"]],
                       check=True, capture_output=True)
        force = {"force": {"identities": {"status": 200, "reason": "OK", "content_type": "application/json",
                                          "body": open(os.path.join(work, "reply")).read()}}}
        subprocess.run(["curl", "-sS", "--fail", "--cacert", ca, "-H", "Content-Type: application/json", "-d",
                        json.dumps(force), url + "/_test/authorizer"], check=True, capture_output=True)

        # Idle resident memory after 100 served requests (the ones above and more).
        for _ in range(100):
            c.call(bytes([200]))
        c.close()
        time.sleep(1)
        print("idle resident memory after the requests: %.1f MiB (goal <= 8 MiB), of it %.1f MiB private and "
              "%.1f MiB shared library pages; OpenSSH ssh-agent: %.1f MiB (%.1f MiB private)" %
              (rss_kib(agent.pid) / 1024, rss_kib(agent.pid, "RssAnon") / 1024, rss_kib(agent.pid, "RssFile") / 1024,
               rss_kib(procs[-1].pid) / 1024, rss_kib(procs[-1].pid, "RssAnon") / 1024))

        # 1000 concurrent clients, each listing identities and signing.
        barrier = threading.Barrier(1000, timeout=120)

        def client(_):
            try:
                a = AgentClient(sock)
                barrier.wait()
                blob = a.identities()[-1][0]
                a.sign(blob, data)
                a.close()
                return None
            except Exception as e:  # noqa: BLE001 - every failure is counted
                return repr(e)

        t = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(max_workers=1000) as pool:
            errors = [e for e in pool.map(client, range(1000)) if e]
        print("1000 concurrent clients (identities and sign each): %d errors in %.1f s" %
              (len(errors), time.perf_counter() - t))
        if errors:
            print("  first error: %s" % errors[0])
        o.close()
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
