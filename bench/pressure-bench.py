#!/usr/bin/python3
"""zelvo-agent under pressure, beside OpenSSH's ssh-agent where the figure applies.

    /usr/bin/python3 bench/pressure-bench.py BUILD_DIR [SECTION...] [options]

BUILD_DIR holds the built zelvo-agent (build/release). SECTION is any of
flood, sigstop, tunnels, refresh, reply, stalled, idle, held, lists (all of
them when none is named):

  flood    clients that connect, send identities and status in one write and
           close without reading, from 50 threads for --flood-seconds; peak
           threads, descriptors and RSS, refused connects, and the p50/p99 of
           a sign on a new connection made during the flood; the same for
           ssh-agent (its sign with a local key)
  sigstop  the server stopped (SIGSTOP), --leavers clients that send
           identities and leave: the daemon's threads 3 s later
  tunnels  threads per open tunnel with --tunnels tunnels open through the
           agent proxy socket and the fake server's forwarder
  refresh  refreshes sent while the token refresh answers 500 for
           --refresh-seconds under 10 looping clients, then whether the
           next identities request works once the server answers again
  reply    peak RSS while the daemon takes a --reply-mb MB identities reply of
           empty principal_keys
  stalled  the server stopped (SIGSTOP) with --waiting clients waiting on
           identities: the daemon's threads and the time of a sign on a new
           connection; ssh-agent's sign time with as many clients connected
  idle     --idle idle connections held: threads and descriptors, the same
           for ssh-agent
  held     --held tunnels held open through the agent proxy socket, each
           relaying an echo: the daemon's threads in all
  lists    the daemon's peak memory (the kernel's high-water mark, restarted
           before the request) for replies of each list near their bounds:
           2,000 identities (certificates with X.509 chains; principal keys),
           and junk of empty records in identities, roles, AWS roles and host
           searches: as many as the record bound allows in a short reply, and
           padded to the size that pays for them (as much as decodes), as much
           as the byte bound holds, and 30 MB; each as a ratio to the reply's
           size, beside the answer

Everything runs on loopback: the fake Zelvo server, zelvo-agent and ssh-agent,
each started fresh per section and stopped by its PID at the end.
"""

import argparse
import base64
import importlib.util
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The agent client and process helpers of the other daemon benchmark.
_spec = importlib.util.spec_from_file_location("daemon_bench", os.path.join(HERE, "daemon-bench.py"))
daemon_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(daemon_bench)
sstr, wait_for = daemon_bench.sstr, daemon_bench.wait_for
IDENTITIES, LOGIN, STATUS = 11, 126, 142
FLOOD_FRAMES = struct.pack(">IB", 1, IDENTITIES) + struct.pack(">IB", 1, STATUS)


def connect(path, timeout=30):
    """A blocking connect, as OpenSSH's clients make it: a full backlog makes it
    wait for the agent's accept, not fail (a socket with a time-out would be
    non-blocking and fail at once with EAGAIN)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    s.settimeout(timeout)
    return s


def client(path, timeout=30):
    """daemon-bench's agent client over a blocking connect."""
    c = daemon_bench.AgentClient.__new__(daemon_bench.AgentClient)
    c.sock = connect(path, timeout)
    return c


def sign_on_new_connection(path, blob, data):
    c = client(path)
    try:
        c.sign(blob, data)
    finally:
        c.close()


def proc_status(pid, field):
    try:
        return daemon_bench.rss_kib(pid, field)
    except OSError:
        return 0


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


class Sampler:
    """Peak threads, descriptors and RSS of a process, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.threads, self.fds, self.rss_kib = pid, 0, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.threads = max(self.threads, proc_status(self.pid, "Threads"))
            self.fds = max(self.fds, descriptors(self.pid))
            self.rss_kib = max(self.rss_kib, proc_status(self.pid, "VmRSS"))
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self


def flood_worker(path, seconds, threads):
    """Runs in a child process: `threads` threads flood `path`; prints the counts as JSON."""
    end = time.monotonic() + seconds
    counts = {"sent": 0, "refused": 0, "errors": {}}
    lock = threading.Lock()

    def run():
        sent = refused = 0
        errors = {}
        while time.monotonic() < end:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)  # blocking, as in connect()
            except OSError as e:
                refused += 1
                name = type(e).__name__ if e.errno is None else os.strerror(e.errno)
                errors[name] = errors.get(name, 0) + 1
                s.close()
                continue
            try:
                s.sendall(FLOOD_FRAMES)
                sent += 1
            except OSError:
                pass
            s.close()
        with lock:
            counts["sent"] += sent
            counts["refused"] += refused
            for k, v in errors.items():
                counts["errors"][k] = counts["errors"].get(k, 0) + v

    pool = [threading.Thread(target=run) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(json.dumps(counts))


class Bench:
    def __init__(self, args):
        self.args = args
        self.agent_bin = os.path.join(os.path.abspath(args.build), "zelvo-agent-unix", "zelvo-agent")
        if not os.access(self.agent_bin, os.X_OK):
            raise SystemExit("no zelvo-agent at %s" % self.agent_bin)
        self.work = tempfile.mkdtemp(prefix="zelvo-pressure.")
        self.procs = []
        self.seq = 0
        self.server = None

    def start(self, argv, log):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, log), "w"),
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            os.kill(p.pid, signal.SIGCONT)
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        for p in self.procs:
            self.stop(p)
        shutil.rmtree(self.work, ignore_errors=True)

    def start_server(self):
        """A fresh fake server; its base URL and the path of its CA."""
        self.seq += 1
        d = os.path.join(self.work, "server%d" % self.seq)
        port_file = d + ".port"
        self.server = self.start(["/usr/bin/python3", os.path.join(ROOT, "tests", "fake-server", "server.py"),
                                  "--cert-dir", d, "--port-file", port_file], "server%d.log" % self.seq)
        if not wait_for(port_file):
            raise RuntimeError("the fake server did not start")
        self.url = "https://127.0.0.1:%s" % open(port_file).read().strip()
        self.ca = os.path.join(d, "ca.pem")
        self.tls = ssl.create_default_context(cafile=self.ca)
        return self.server

    def control(self, service, knobs=None):
        """POST knobs to the fake server's test service (GET its state when none)."""
        data = None if knobs is None else json.dumps(knobs).encode()
        req = urllib.request.Request(self.url + "/_test/" + service, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.tls, timeout=120) as r:
            return json.loads(r.read())

    def start_agent(self, extra=()):
        """zelvo-agent on the current server; its process and socket paths."""
        self.seq += 1
        sock = os.path.join(self.work, "agent%d.sock" % self.seq)
        proxy = sock + ".x"
        p = self.start([self.agent_bin, "-s", "-a", sock, "-x", proxy, "-zelvo", self.url, "-tls-cert", self.ca,
                        "-config", os.path.join(self.work, "none.json"), "-aws-credentials-file",
                        os.path.join(self.work, "aws")] + list(extra), "agent%d.log" % self.seq)
        if not wait_for(sock) or not wait_for(proxy):
            raise RuntimeError("zelvo-agent did not start")
        return p, sock, proxy

    def start_logged_in(self):
        """A fresh server and an agent that logged in to it with alice's credentials, once its first
        identities request is answered: server, agent, socket and those identities."""
        server = self.start_server()
        agent, sock, _ = self.start_agent(["-user-credentials", "alice:alice-password"])
        c = client(sock)
        identities = c.identities()
        c.close()
        return server, agent, sock, identities

    def start_ssh_agent(self):
        sock = os.path.join(self.work, "ssh-agent.sock")
        key = os.path.join(self.work, "rsa")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key], check=True)
        p = self.start(["ssh-agent", "-D", "-a", sock], "ssh-agent.log")
        wait_for(sock)
        subprocess.run(["ssh-add", "-q", key], check=True, env=dict(os.environ, SSH_AUTH_SOCK=sock),
                       capture_output=True)
        return p, sock

    def start_ssh_agent_key(self):
        """ssh-agent with its key added: the process, its socket and the key's blob."""
        p, sock = self.start_ssh_agent()
        c = client(sock)
        blob = c.identities()[0][0]
        c.close()
        return p, sock, blob

    def login(self, sock):
        c = client(sock)
        reply = c.call(bytes([LOGIN]) + sstr(b"alice") + sstr(b"alice-password"))
        c.close()
        if reply[:1] != b"\x06":
            raise RuntimeError("login failed: %r" % reply)

    # ---- flood ---------------------------------------------------------------

    def flood_one(self, pid, sock, blob):
        """Floods `sock` while probing signs on new connections; the figures."""
        n_procs, per_proc = 10, 5
        workers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood-worker", sock,
                                     str(self.args.flood_seconds), str(per_proc)], stdout=subprocess.PIPE, text=True)
                   for _ in range(n_procs)]
        sampler = Sampler(pid)
        data = os.urandom(256)
        probes, probe_errors = [], []
        end = time.monotonic() + self.args.flood_seconds
        while time.monotonic() < end:
            t = time.perf_counter()
            try:
                sign_on_new_connection(sock, blob, data)
                probes.append(time.perf_counter() - t)
            except Exception as e:  # noqa: BLE001 - every failure is counted
                probe_errors.append(repr(e))
            time.sleep(0.05)
        counts = {"sent": 0, "refused": 0, "errors": {}}
        for w in workers:
            out, _ = w.communicate(timeout=120)
            got = json.loads(out)
            counts["sent"] += got["sent"]
            counts["refused"] += got["refused"]
            for k, v in got["errors"].items():
                counts["errors"][k] = counts["errors"].get(k, 0) + v
        time.sleep(0.5)
        sampler.stop()
        return {"threads": sampler.threads, "fds": sampler.fds, "rss": sampler.rss_kib / 1024,
                "p50": percentile(probes, 0.5) * 1e3, "p99": percentile(probes, 0.99) * 1e3,
                "probes": len(probes), "probe_errors": probe_errors, **counts}

    def section_flood(self):
        server, agent, sock, identities = self.start_logged_in()
        ephemeral = identities[-1][0]
        zelvo = self.flood_one(agent.pid, sock, ephemeral)
        self.stop(agent)
        self.stop(server)
        ssh, ssh_sock, local = self.start_ssh_agent_key()
        openssh = self.flood_one(ssh.pid, ssh_sock, local)
        self.stop(ssh)
        print("(a) abandoned-client flood: 50 threads, %d s, identities and status in one write, then close" %
              self.args.flood_seconds)
        for name, r in (("zelvo-agent", zelvo), ("ssh-agent", openssh)):
            print("  %-11s peak threads %5d  descriptors %6d  RSS %7.1f MB  refused connects %d of %d  "
                  "sign on a new connection p50 %.1f ms p99 %.1f ms (%d probes, %d failed)" %
                  (name, r["threads"], r["fds"], r["rss"], r["refused"], r["sent"] + r["refused"], r["p50"],
                   r["p99"], r["probes"], len(r["probe_errors"])))
            if r["errors"]:
                print("    connect errors: %s" % r["errors"])
            if r["probe_errors"]:
                print("    first probe error: %s" % r["probe_errors"][0])
        print("  goals for zelvo-agent: threads <= 32, descriptors <= 1,000, RSS <= 150 MB, no refused connect, "
              "sign p99 <= 2x ssh-agent's in the same run (%.1f ms here)" % (2 * openssh["p99"]))

    # ---- sigstop -------------------------------------------------------------

    def section_sigstop(self):
        server, agent, sock, _ = self.start_logged_in()
        time.sleep(0.2)
        idle = proc_status(agent.pid, "Threads")
        os.kill(server.pid, signal.SIGSTOP)
        frame = struct.pack(">IB", 1, IDENTITIES)
        sampler = Sampler(agent.pid)
        for _ in range(self.args.leavers):
            c = connect(sock)
            c.sendall(frame)
            c.close()
        left = time.monotonic()
        back = None
        while time.monotonic() < left + 3:
            if back is None and proc_status(agent.pid, "Threads") <= 20:
                back = time.monotonic() - left
            time.sleep(0.01)
        after = proc_status(agent.pid, "Threads")
        sampler.stop()
        os.kill(server.pid, signal.SIGCONT)
        self.stop(agent)
        self.stop(server)
        print("(b) server stopped, %d clients send identities and leave: threads idle %d, peak %d, 3 s after the "
              "last one %d (goal <= 20); back to <= 20 after %s" %
              (self.args.leavers, idle, sampler.threads, after,
               "%.2f s" % back if back is not None else "more than 3 s"))

    # ---- tunnels -------------------------------------------------------------

    def start_tunnel_agent(self):
        """A fresh server and an agent logged in to it by a login request: server, agent and proxy socket."""
        server = self.start_server()
        agent, sock, proxy = self.start_agent()
        self.login(sock)
        time.sleep(0.2)
        return server, agent, proxy

    @staticmethod
    def open_tunnels(proxy, n):
        """`n` tunnels to the fake server's echo target, each sent a ping; the sockets and how many echoed it."""
        tunnels = []
        ok = 0
        for _ in range(n):
            t = connect(proxy)
            t.sendall(b"CONNECT echo:22 HTTP/1.1\r\n\r\n")
            head = b""
            while not head.endswith(b"\r\n\r\n") and len(head) < 4096:
                chunk = t.recv(1)
                if not chunk:
                    break
                head += chunk
            if head.startswith(b"HTTP/1.1 200"):
                t.sendall(b"ping")
                if t.recv(4) == b"ping":
                    ok += 1
            tunnels.append(t)
        return tunnels, ok

    def section_tunnels(self):
        server, agent, proxy = self.start_tunnel_agent()
        before = proc_status(agent.pid, "Threads")
        tunnels, ok = self.open_tunnels(proxy, self.args.tunnels)
        time.sleep(1)
        during = proc_status(agent.pid, "Threads")
        for t in tunnels:
            t.close()
        self.stop(agent)
        self.stop(server)
        print("(c) %d tunnels open (%d echoing): threads %d before, %d with them open: %.2f per tunnel "
              "(goal <= 2)" % (self.args.tunnels, ok, before, during, (during - before) / max(1, self.args.tunnels)))

    # ---- refresh -------------------------------------------------------------

    def section_refresh(self):
        server = self.start_server()
        # A token that is always within the refresh margin: every bearer use wants a refresh.
        self.control("auth", {"expires_in": 5})
        agent, sock, _ = self.start_agent()
        self.login(sock)
        self.control("auth", {"refresh_fail_status": 500})
        before = self.control("auth")["counters"]["refresh"]
        stop = time.monotonic() + self.args.refresh_seconds
        answered = [0]

        def loop():
            while time.monotonic() < stop:
                try:
                    c = client(sock, timeout=300)
                    c.call(bytes([STATUS]))
                    c.identities()
                    c.close()
                    answered[0] += 1
                except Exception:  # noqa: BLE001 - counted by what the server saw
                    time.sleep(0.05)

        pool = [threading.Thread(target=loop) for _ in range(10)]
        for t in pool:
            t.start()
        time.sleep(self.args.refresh_seconds)
        during = self.control("auth")["counters"]["refresh"] - before
        self.control("auth", {"refresh_fail_status": 0})
        for t in pool:
            t.join(timeout=300)
        c = client(sock, timeout=300)
        works = len(c.identities()) > 1
        c.close()
        self.stop(agent)
        self.stop(server)
        print("(d) refresh answering 500 for %d s under 10 looping clients: %d refreshes sent (goal <= 60), "
              "%d client rounds answered; identities with certificates once it answers again: %s" %
              (self.args.refresh_seconds, during, answered[0], "yes" if works else "no"))

    # ---- reply ---------------------------------------------------------------

    def section_reply(self):
        server, agent, sock, _ = self.start_logged_in()
        size = self.args.reply_mb * 1000 * 1000
        head, tail = '{"certificates": [], "principal_keys": [', '], "passphrase": ""}'
        n = (size - len(head) - len(tail)) // 3
        body = head + ",".join(["{}"] * n) + tail
        self.control("authorizer", {"force": {"identities": {"status": 200, "content_type": "application/json",
                                                             "body": body}}})
        del body
        base = proc_status(agent.pid, "VmRSS")
        sampler = Sampler(agent.pid)
        t = time.perf_counter()
        c = client(sock, timeout=300)
        try:
            outcome = "%d entries" % len(c.identities())
        except Exception as e:  # noqa: BLE001 - a daemon that died is a figure too
            outcome = "failed: %r" % e
        c.close()
        took = time.perf_counter() - t
        time.sleep(0.2)
        sampler.stop()
        alive = agent.poll() is None
        hwm = proc_status(agent.pid, "VmHWM") if alive else 0
        self.stop(agent)
        self.stop(server)
        print("(e) %d MB identities reply of %d empty principal_keys: peak RSS %.1f MB sampled, %.1f MB high-water "
              "mark (%.1f MB before; goal <= %d MB, 10 times the reply); answer %s in %.1f s; daemon %s" %
              (self.args.reply_mb, n, sampler.rss_kib / 1024, hwm / 1024, base / 1024, 10 * self.args.reply_mb,
               outcome, took, "alive" if alive else "ended"))

    # ---- lists ---------------------------------------------------------------

    # The daemon's bounds (authorizer/api/client.h, lib/secsh/agent/agent-rest-client.h).
    # Each list's bounds: bytes, records, and bytes of text a record takes past the first 64.
    LIST_BOUNDS = {"identities": (8 << 20, 16384, 64), "roles": (4 << 20, 16384, 32), "aws": (4 << 20, 16384, 48),
                   "hosts": (16 << 20, 65536, 32)}

    def fake_identities(self, blob, types):
        """The fake server's identities reply for `blob`, asked with alice's password."""
        body = json.dumps({"public_key": base64.b64encode(blob).decode().rstrip("=")}).encode()
        auth = "Basic " + base64.b64encode(b"alice:alice-password").decode().rstrip("=")
        req = urllib.request.Request(self.url + "/authorizer/api/v1/ca/authorize?type=" + types, data=body,
                                     headers={"Content-Type": "application/json", "Authorization": auth})
        with urllib.request.urlopen(req, context=self.tls, timeout=120) as r:
            return r.read()

    def peak_of(self, setup, request):
        """A fresh server and logged-in agent; `setup(own_blob)` returns the reply's size after setting the
        knobs; then one request: (reply size, RSS before in KiB, peak in KiB, answer text)."""
        server = self.start_server()
        agent, sock, _ = self.start_agent()
        for _ in range(50):  # the socket file may come a moment before its listen
            try:
                self.login(sock)
                break
            except ConnectionRefusedError:
                time.sleep(0.1)
        c = client(sock, timeout=300)
        own = c.identities()[-1][0]
        size = setup(own)
        time.sleep(0.2)
        with open("/proc/%d/clear_refs" % agent.pid, "w") as f:
            f.write("5")  # restarts VmHWM at the current RSS
        base = proc_status(agent.pid, "VmRSS")
        try:
            answer = request(c)
        except Exception as e:  # noqa: BLE001 - a daemon that died is a figure too
            answer = "failed: %r" % e
        c.close()
        alive = agent.poll() is None
        peak = proc_status(agent.pid, "VmHWM") if alive else 0
        self.stop(agent)
        self.stop(server)
        return size, base, peak, answer if alive else answer + ", daemon ended"

    @staticmethod
    def list_answer(c, request_type, reply_type):
        reply = c.call(bytes([request_type]) + struct.pack(">ii", 0, -1))
        if reply[:1] == bytes([reply_type]):
            return "answered, %d bytes" % len(reply)
        return "refused (%s)" % reply[5:].decode(errors="replace") if len(reply) > 5 else "refused"

    def section_lists(self):
        def identities(c):
            ids = c.identities()
            return "%d identities" % len(ids)

        def forced(body):
            self.control("authorizer", {"force": {"identities": {"status": 200, "content_type": "application/json",
                                                                 "body": body}}})
            return len(body)

        def x509(own):
            one = json.loads(self.fake_identities(own, "x509-cert"))["certificates"][0]
            return forced(json.dumps({"certificates": [one] * 2000, "principal_keys": [], "passphrase": "",
                                      "response_code": 0, "message": ""}))

        def principal_keys(own):
            self.control("authorizer", {"many_principal_keys": 2000})
            return len(self.fake_identities(own, "openssh-cert,ssh-public-key"))

        def junk(n):
            return "[" + ",".join(["{}"] * n) + "]"

        def junk_of_size(size, head, tail):
            return max(0, (size - len(head) - len(tail)) // 3)

        # Each junk maker: `n` empty records, or as many as `size` bytes hold; `pad` bytes of a text that
        # nobody reads make the reply long enough to pay for them.
        def identities_junk(size=None, n=None, pad=0):
            def setup(_):
                head, tail = '{"certificates": [], "principal_keys": ', ', "passphrase": "%s"}' % ("x" * pad)
                count = n if n is not None else junk_of_size(size, head, tail) + 1
                return forced(head + junk(count) + tail)
            return setup

        def user_of(roles, pad=0):
            return {"id": "u-alice", "principal": "alice", "comment": "x" * pad, "roles": roles, "permissions": [],
                    "mfa": {"seed": {}}, "RefreshTimestamp": ""}

        def roles_junk(size=None, n=None, pad=0):
            def setup(_):
                count = n if n is not None else (size - len(json.dumps(user_of([])))) // 4 + 1
                record = user_of([{}] * count, pad)
                self.control("rolestore", {"users": {"alice": record}})
                return len(json.dumps(record))
            return setup

        def aws_junk(size=None, n=None, pad=0):
            def setup(_):
                count = n if n is not None else size // 4 + 1
                items = [{}] * (count - 1) + [{"description": "x" * pad}]
                self.control("rolestore", {"awsroles": {"alice": items}})
                return len(json.dumps({"count": count, "items": items}))
            return setup

        def hosts_junk(size=None, n=None, pad=0):
            def setup(_):
                count = n if n is not None else size // 4 + 1
                items = [{}] * (count - 1) + [{"comment": "x" * pad}]
                self.control("hoststore", {"page_size": 10 ** 8, "hosts": items})
                return len(json.dumps({"count": count, "items": items}))
            return setup

        roles_request = lambda c: self.list_answer(c, 136, 137)  # noqa: E731
        aws_request = lambda c: self.list_answer(c, 145, 146)  # noqa: E731
        hosts_request = lambda c: self.list_answer(c, 139, 140)  # noqa: E731
        mb = self.args.reply_mb * 1000 * 1000
        cases = [("identities: 2,000 certificates with X.509 chains", x509, identities),
                 ("identities: 2,000 principal keys", principal_keys, identities)]
        for name, make, request in (("identities", identities_junk, identities), ("roles", roles_junk, roles_request),
                                    ("AWS roles", aws_junk, aws_request), ("hosts", hosts_junk, hosts_request)):
            size, records, per = self.LIST_BOUNDS[{"identities": "identities", "roles": "roles", "AWS roles": "aws",
                                                   "hosts": "hosts"}[name]]
            paid = (records - 64) * per  # the text that pays for `records` records
            cases += [("%s: %d empty records in a short reply" % (name, records), make(n=records), request),
                      ("%s: %d empty records, padded to pay for them (all that decode)" % (name, records),
                       make(n=records, pad=paid - 3 * records), request),
                      ("%s: %d MiB of empty records (the byte bound)" % (name, size >> 20), make(size=size - 64),
                       request),
                      ("%s: %d MB of empty records" % (name, self.args.reply_mb), make(size=mb), request)]
        for name, setup, request in cases:
            size, base, peak, answer = self.peak_of(setup, request)
            print("(l) %s: reply %.2f MB; RSS %.1f MB before, peak %.1f MB: %.1fx the reply, %.1fx above the RSS "
                  "before; %s" % (name, size / 1e6, base / 1024, peak / 1024, peak * 1024 / size,
                                  (peak - base) * 1024 / size, answer))
            sys.stdout.flush()

    # ---- stalled -------------------------------------------------------------

    def sign_times(self, sock, blob, n=20):
        """Times of `n` signs, each on a new connection; the failures as texts."""
        times, errors = [], []
        data = os.urandom(256)
        for _ in range(n):
            t = time.perf_counter()
            try:
                c = client(sock, timeout=10)
                try:
                    c.sign(blob, data)
                finally:
                    c.close()
                times.append(time.perf_counter() - t)
            except Exception as e:  # noqa: BLE001 - a sign that never came is a figure too
                errors.append(repr(e))
        return times, errors

    @staticmethod
    def waiting_clients(sock, n):
        """`n` clients that have sent identities and wait for the answer."""
        frame = struct.pack(">IB", 1, IDENTITIES)
        held = []
        for _ in range(n):
            c = connect(sock)
            c.sendall(frame)
            held.append(c)
        return held

    def section_stalled(self):
        server, agent, sock, identities = self.start_logged_in()
        ephemeral = identities[-1][0]
        os.kill(server.pid, signal.SIGSTOP)
        held = self.waiting_clients(sock, self.args.waiting)
        time.sleep(1)
        threads = proc_status(agent.pid, "Threads")
        zelvo, zelvo_errors = self.sign_times(sock, ephemeral)
        os.kill(server.pid, signal.SIGCONT)
        for c in held:
            c.close()
        self.stop(agent)
        self.stop(server)
        ssh, ssh_sock, local = self.start_ssh_agent_key()
        held = self.waiting_clients(ssh_sock, self.args.waiting)
        openssh, openssh_errors = self.sign_times(ssh_sock, local)
        for c in held:
            c.close()
        self.stop(ssh)
        print("(f) server stopped, %d clients waiting on identities: zelvo-agent threads %d (goal <= 32)" %
              (self.args.waiting, threads))
        for name, times, errors in (("zelvo-agent", zelvo, zelvo_errors), ("ssh-agent", openssh, openssh_errors)):
            print("  %-11s sign on a new connection p50 %.1f ms max %.1f ms (%d signs, %d failed)" %
                  (name, percentile(times, 0.5) * 1e3, max(times, default=float("nan")) * 1e3, len(times),
                   len(errors)))
            if errors:
                print("    first failure: %s" % errors[0])
        print("  goal for zelvo-agent: every sign answered within 50 ms")

    # ---- idle ----------------------------------------------------------------

    def idle_one(self, pid, sock):
        """`--idle` connections held on `sock`: threads, descriptors and RSS once they were all accepted."""
        before = descriptors(pid)
        held = [connect(sock) for _ in range(self.args.idle)]
        # Connections are accepted in order: one answered after them means all of them were taken in.
        c = client(sock)
        c.identities()
        c.close()
        time.sleep(0.5)
        r = {"threads": proc_status(pid, "Threads"), "fds": descriptors(pid), "before": before,
             "rss": proc_status(pid, "VmRSS") / 1024}
        for c in held:
            c.close()
        return r

    def section_idle(self):
        server, agent, sock, _ = self.start_logged_in()
        zelvo = self.idle_one(agent.pid, sock)
        self.stop(agent)
        self.stop(server)
        ssh, ssh_sock = self.start_ssh_agent()
        openssh = self.idle_one(ssh.pid, ssh_sock)
        self.stop(ssh)
        print("(g) %d idle connections held" % self.args.idle)
        for name, r in (("zelvo-agent", zelvo), ("ssh-agent", openssh)):
            print("  %-11s threads %5d  descriptors %6d (%d before)  RSS %7.1f MB" %
                  (name, r["threads"], r["fds"], r["before"], r["rss"]))
        print("  goal for zelvo-agent: threads <= 32")

    # ---- held ----------------------------------------------------------------

    def section_held(self):
        server, agent, proxy = self.start_tunnel_agent()
        tunnels, ok = self.open_tunnels(proxy, self.args.held)
        time.sleep(1)
        threads = proc_status(agent.pid, "Threads")
        fds = descriptors(agent.pid)
        for t in tunnels:
            t.close()
        self.stop(agent)
        self.stop(server)
        print("(h) %d tunnels held open (%d echoing): threads %d in all (goal <= 32), descriptors %d" %
              (self.args.held, ok, threads, fds))


SECTIONS = ("flood", "sigstop", "tunnels", "refresh", "reply", "stalled", "idle", "held", "lists")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--flood-worker":
        flood_worker(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="build folder with zelvo-agent-unix/zelvo-agent (build/release)")
    parser.add_argument("sections", nargs="*", help="any of %s (all when none)" % ", ".join(SECTIONS))
    parser.add_argument("--flood-seconds", type=int, default=20)
    parser.add_argument("--leavers", type=int, default=1000)
    parser.add_argument("--tunnels", type=int, default=50)
    parser.add_argument("--refresh-seconds", type=int, default=30)
    parser.add_argument("--reply-mb", type=int, default=30)
    parser.add_argument("--waiting", type=int, default=1000)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--held", type=int, default=200)
    args = parser.parse_args()
    unknown = [s for s in args.sections if s not in SECTIONS]
    if unknown:
        parser.error("unknown section %s" % ", ".join(unknown))
    # Thousands of clients need more descriptors than the usual soft limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(args)
    t = time.monotonic()
    try:
        for name in args.sections or SECTIONS:
            getattr(bench, "section_" + name)()
            sys.stdout.flush()
    finally:
        bench.close()
    print("whole run: %.0f s" % (time.monotonic() - t))


if __name__ == "__main__":
    main()
