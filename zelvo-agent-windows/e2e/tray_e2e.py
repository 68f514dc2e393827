#!/usr/bin/python3
"""The tray agent end to end under Wine, with PuTTY's own Windows clients.

Starts the fake server and a private sshd on 127.0.0.1, then the real
zelvo-agent-windows under Wine (its server from the option, the run's CA from
the registry), and drives it as the users' programs would:
  - the Pageant channel's edge cases through the test client;
  - a request while logged out opening the login dialog, answered from
    outside the process as a person would (filled, with and without the
    multi-factor dialog, or cancelled), and served afterwards;
  - the identities in their order (certificate, principal keys, ephemeral key);
  - plink.exe logging in to the sshd with the certificate and running a
    command, pscp.exe copying a file, plink.exe -load of the saved session that
    the login wrote for the user's target;
  - a logout through the channel, after which the next request opens the
    login dialog again;
  - the Connections item starting the configured client (plink.exe through
    the saved session) and the channel answering another client meanwhile;
  - the About item and a double click on the tray icon opening the about
    window, and the fingerprint the agent shows there equal to ssh-keygen's;
  - the program's icon resource loaded at start-up (no "Resource data not
    found." in its log);
  - the tray icon's menu opened by a right click, and Exit from it removing
    the icon and the sessions, with exit status 0.

    tray_e2e.py --agent EXE --client EXE --driver EXE --source DIR --work DIR [--putty DIR]

Needs WINEPREFIX and DISPLAY of a running Wine set-up (scripts/test-windows
makes one). Every process started here is ended by its PID; every wait is
bounded.
"""

import argparse
import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.request

FAILURES = []
PROCS = []


def check(ok, what, detail=""):
    print(("ok    " if ok else "FAIL  ") + what + ("" if ok or not detail else "\n      " + detail), flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


def start(cmd, log_path, **kw):
    log = open(log_path, "wb")
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kw)
    PROCS.append(p)
    return p


def stop_all():
    for p in PROCS:
        if p.poll() is None:
            p.terminate()
    for p in PROCS:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


def wait_until(predicate, limit, step=0.2):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def ssh_string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())


def wine(*args, timeout=120, **kw):
    return run(["wine", *args], timeout=timeout, **kw)


def reg(*args):
    return wine("reg", *args)


class Env:
    def __init__(self, opts):
        self.o = opts
        self.work = opts.work
        self.agent = None
        self.agent_log = os.path.join(self.work, "agent.log")

    def path(self, name):
        return os.path.join(self.work, name)

    # ---- peers ----

    def start_fake_server(self):
        cert_dir = self.path("server")
        os.makedirs(cert_dir)
        start(["/usr/bin/python3", os.path.join(self.o.source, "tests/fake-server/server.py"), "--cert-dir", cert_dir,
               "--port-file", os.path.join(cert_dir, "port")], self.path("fake-server.log"))
        port_file = os.path.join(cert_dir, "port")
        if not wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 60):
            raise RuntimeError("the fake server did not start: " + open(self.path("fake-server.log")).read())
        self.server_port = int(open(port_file).read().strip())
        self.url = "https://127.0.0.1:%d" % self.server_port
        self.ca_der = open(os.path.join(cert_dir, "ca.der"), "rb").read()
        self.user_ca = os.path.join(cert_dir, "authorizer", "authorizer-ca.pub")
        self.tls = ssl.create_default_context(cafile=os.path.join(cert_dir, "ca.pem"))

    def control(self, service, knobs):
        request = urllib.request.Request(self.url + "/_test/" + service, data=json.dumps(knobs).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, context=self.tls, timeout=30) as reply:
            return reply.status

    def publish_sshd(self):
        """The private sshd as the one host that the users may reach."""
        role = {"id": "r-ops", "name": "operations"}
        host = {"id": "h-sshd", "common_name": "sshd", "external_id": "", "instance_id": "",
                "ssh_host_public_keys": [], "host_certificate_raw": "", "contact_address": "",
                "services": [{"service": "SSH", "address": "127.0.0.1", "port": self.ssh_port, "source": ""}],
                "principals": [{"principal": self.ssh_user, "passphrase": "", "use_user_account": False,
                                "source": "", "roles": [role], "applications": []}]}
        self.control("hoststore", {"reset": True, "hosts": [host]})

    def start_sshd(self):
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.path("host_key")], check=True)
        line = run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.path("host_key.pub")], check=True).stdout
        self.host_fingerprint = line.split()[1]
        # The certificates name the Zelvo user; any of the test users may log in as this account.
        with open(self.path("principals"), "w") as f:
            f.write("alice\nbob\n")
        self.ssh_port = free_port()
        with open(self.path("sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile none\n"
                    "TrustedUserCAKeys %s\nAuthorizedPrincipalsFile %s\nPermitRootLogin yes\nStrictModes no\n"
                    "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\nLogLevel VERBOSE\nSubsystem sftp internal-sftp\n"
                    % (self.ssh_port, self.path("host_key"), self.path("sshd.pid"), self.user_ca,
                       self.path("principals")))
        start(["/usr/sbin/sshd", "-D", "-e", "-f", self.path("sshd_config")], self.path("sshd.log"))
        if not wait_until(lambda: port_open(self.ssh_port), 20):
            raise RuntimeError("sshd did not start: " + open(self.path("sshd.log")).read())
        self.ssh_user = run(["id", "-un"]).stdout.strip()

    # ---- the agent ----

    def prepare_registry(self):
        reg("delete", r"HKCU\SOFTWARE\SimonTatham\PuTTY\Sessions", "/f")
        reg("delete", r"HKCU\SOFTWARE\Ostrel\Zelvo Agent", "/f")
        r = reg("add", r"HKCU\SOFTWARE\Ostrel\Zelvo Agent", "/v", "CaApiCertificate", "/t", "REG_BINARY",
                "/d", self.ca_der.hex(), "/f")
        if r.returncode != 0:
            raise RuntimeError("reg add: " + r.stdout + r.stderr)

    def start_agent(self):
        self.agent = start(["wine", self.o.agent, "-zelvo", self.url], self.agent_log)

    def agent_log_text(self):
        with open(self.agent_log, errors="replace") as f:
            return f.read()

    def request(self, body, *options):
        """One request through the test client: (result, reply bytes or None, mapping unchanged)."""
        r = wine(self.o.client, *options, body.hex() if body else "", timeout=120)
        result, reply, unchanged = None, None, False
        for line in r.stdout.splitlines():
            if line.startswith("result: "):
                result = int(line.split()[1])
            elif line.startswith("reply: ") and line != "reply: (none)":
                reply = bytes.fromhex(line.split()[1])
            elif line == "mapping: unchanged":
                unchanged = True
        return result, reply, unchanged

    def served(self, body):
        result, reply, _ = self.request(body, "-owner", "self")
        return reply if result == 1 else None

    def served_through_dialogs(self, body, *answers):
        """A request made while logged out: each answer (window class, texts)
        is given to the dialog of that class as it opens, in order; no texts
        closes it. Returns (reply of the request or None, every dialog answered)."""
        answered = []

        def answer_all():
            for window_class, texts in answers:
                r = wine(self.o.driver, window_class, *texts, timeout=120)
                answered.append(r.returncode == 0)
                if r.returncode != 0:
                    return

        driver = threading.Thread(target=answer_all)
        driver.start()
        reply = self.served(body)
        driver.join(timeout=150)
        return reply, len(answered) == len(answers) and all(answered)

    def plink(self, *args, timeout=120):
        return wine(os.path.join(self.o.putty, "plink.exe"), "-batch", "-agent", "-hostkey", self.host_fingerprint,
                    *args, timeout=timeout, cwd=self.work)


LOGIN_DIALOG = "ZelvoVanticUserCredentialsDialog"
MFA_DIALOG = "ZelvoVanticMFADialog"
CONNECTIONS_DIALOG = "ZelvoVanticConnectionSettingsDialog"
ABOUT_DIALOG = "ZelvoVanticAboutDialog"
COMMAND_ABOUT, COMMAND_CONNECTIONS = 0x20, 0x50


def identities(env, reply=None):
    """The identities answer as (key type, comment) pairs, or None."""
    reply = reply or env.served(bytes([11]))
    if not reply or reply[4] != 12:
        return None
    r = Reader(reply[5:])
    out = []
    for _ in range(r.u32()):
        blob = r.string()
        comment = r.string().decode()
        out.append((Reader(blob).string().decode(), comment))
    return out


def check_identities(env, who, reply=None):
    ids = identities(env, reply) or []
    types = [t for t, _ in ids]
    ok = (len(ids) >= 3 and types[0] == "ecdsa-sha2-nistp521-cert-v01@openssh.com"
          and ids[0][1] == "Zelvo SSH certificate"
          and ids[-1] == ("ecdsa-sha2-nistp521", "Zelvo Agent ephemeral key")
          and sorted(types[1:-1]) == ["ecdsa-sha2-nistp256", "ssh-rsa"])
    check(ok, "identities for %s: certificate, principal keys, ephemeral key" % who, repr(ids))


def channel_edge_cases(env):
    # Each case: options, body, expected result, a line the agent logs for a refusal.
    cases = [
        (["-id", "0x804E50BB", "-owner", "self"], bytes([11]), 0, "Invalid data ID: 804e50bb"),
        (["-no-nul", "-owner", "self"], bytes([11]), 0, "Failed to open filemap: "),
        (["-owner", "foreign"], bytes([11]), 0, "Message from invalid user"),
        (["-owner", "self", "-size", "8196"], b"\x42" * 8192, 1, None),
        (["-owner", "self", "-size", "8200"], b"\x42" * 8193, 0, "Failed to process message: Too long message"),
        (["-owner", "self", "-size", "4096", "-length", "8000"], b"\x42" * 100, 0,
         "Failed to process message: Too long message"),
    ]
    for options, body, want, line in cases:
        before = len(env.agent_log_text())
        result, reply, unchanged = env.request(body, *options)
        logged = env.agent_log_text()[before:]
        name = "channel %s with a %d-byte body" % (" ".join(options), len(body))
        if want == 1:
            # An unknown message type gets the failure reply, which counts as served.
            check(result == 1 and reply is not None and reply[4] == 5, name + ": failure reply served",
                  "result %r reply %r" % (result, reply))
        else:
            time.sleep(0.2)
            logged = env.agent_log_text()[before:]
            check(result == 0 and unchanged and line in logged, name + ": refused, mapping untouched",
                  "result %r unchanged %r log %r" % (result, unchanged, logged))
    # Without a security descriptor the mapping gets the system's default
    # owner, which Wine leaves out: refused like a foreign one then.
    before = len(env.agent_log_text())
    result, _, _ = env.request(bytes([11]), "-owner", "default")
    time.sleep(0.2)
    logged = env.agent_log_text()[before:]
    check(result == 1 or (result == 0 and "mapOwner:    (none)" in logged),
          "channel with the default owner: served for the user, refused when there is none",
          "result %r log %r" % (result, logged))


def succeeded(reply):
    return bool(reply) and len(reply) >= 5 and reply[4] == 6


def session_name(env):
    return "%s@127.0.0.1:%d" % (env.ssh_user, env.ssh_port)


def session_saved(env):
    r = reg("query", r"HKCU\SOFTWARE\SimonTatham\PuTTY\Sessions\%s" % session_name(env))
    return r.returncode == 0 and "ZelvoManaged" in r.stdout


def dialog_login(env):
    reply, answered = env.served_through_dialogs(bytes([11]), (LOGIN_DIALOG, ["alice", "alice-password"]))
    check(answered, "the first request, logged out, opens the login dialog")
    check_identities(env, "alice after the login dialog", reply)
    check(session_saved(env), "the login wrote the saved session of the user's target")


def ssh_clients(env):
    r = env.plink("-v", "-P", str(env.ssh_port), "%s@127.0.0.1" % env.ssh_user, "echo", "zelvo-plink")
    check(r.returncode == 0 and r.stdout.strip() == "zelvo-plink", "plink.exe logs in with the agent's certificate",
          r.stdout + r.stderr)
    # plink offers the agent's keys in the agent's order; the certificate comes first.
    check("Pageant has 4 SSH-2 keys" in r.stderr and
          "Trying Pageant key #0\nAuthenticating with public key \"Zelvo SSH certificate\" from agent" in r.stderr,
          "plink.exe finds the four identities and authenticates with the first, the certificate", r.stderr)

    source = env.path("to-copy.txt")
    with open(source, "w") as f:
        f.write("copied through the tray agent\n")
    target = env.path("copied.txt")
    r = wine(os.path.join(env.o.putty, "pscp.exe"), "-batch", "-agent", "-hostkey", env.host_fingerprint, "-P",
             str(env.ssh_port), "to-copy.txt", "%s@127.0.0.1:%s" % (env.ssh_user, target), cwd=env.work)
    copied = open(target).read() if os.path.exists(target) else None
    check(r.returncode == 0 and copied == "copied through the tray agent\n", "pscp.exe copies a file",
          r.stdout + r.stderr)

    r = env.plink("-load", session_name(env), "echo", "zelvo-load")
    check(r.returncode == 0 and r.stdout.strip() == "zelvo-load", "plink.exe -load of the saved session connects",
          r.stdout + r.stderr)


def mfa_login(env):
    reply = env.served(bytes([127]))
    check(succeeded(reply), "logout through the channel", repr(reply))
    reply, answered = env.served_through_dialogs(bytes([11]), (LOGIN_DIALOG, ["bob", "bob-password"]),
                                                 (MFA_DIALOG, ["123456"]))
    check(answered, "after the logout the next request opens the login dialog, then the multi-factor one")
    check_identities(env, "bob after both dialogs", reply)
    r = env.plink("-P", str(env.ssh_port), "%s@127.0.0.1" % env.ssh_user, "echo", "zelvo-mfa")
    check(r.returncode == 0 and r.stdout.strip() == "zelvo-mfa", "plink.exe logs in with bob's certificate",
          r.stdout + r.stderr)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def connect_flow(env):
    started, done = env.path("connect-started"), env.path("connect-done")
    # The configured client: plink.exe through the saved session, running a
    # command long enough for another client's request to come in meanwhile.
    command = "%s -batch -agent -hostkey %s -load $TARGET touch %s && sleep 3 && touch %s" % (
        wine_path(os.path.join(env.o.putty, "plink.exe")), env.host_fingerprint, started, done)
    r = reg("add", r"HKCU\SOFTWARE\Ostrel\Zelvo Agent\ConnectCommand", "/v", "Plink", "/t", "REG_SZ", "/d",
            command, "/f")
    if not check(r.returncode == 0, "connect command configured", r.stdout + r.stderr):
        return
    # The host's role, then the host (the target list follows the role), the
    # client; then Connect.
    d = wine(env.o.driver, "-command", str(COMMAND_CONNECTIONS), "-select", "100:operations",
             "-select", "101:" + session_name(env), "-select", "102:Plink", "-press", "103", CONNECTIONS_DIALOG)
    check(d.returncode == 0, "the Connections item opens the dialog, Connect pressed", d.stdout + d.stderr)
    running = wait_until(lambda: os.path.exists(started), 60)
    if not running and os.path.exists("/usr/bin/import"):
        run(["/usr/bin/import", "-window", "root", env.path("connect-failure.png")], timeout=30)
    check(bool(running), "connect started plink.exe, which logged in with the agent through the saved session",
          env.agent_log_text()[-2000:])
    if running:
        reply = env.served(bytes([11]))
        check(bool(reply) and reply[4] == 12 and not os.path.exists(done),
              "while the client runs, the channel answers another client", repr(reply))
    check(bool(wait_until(lambda: os.path.exists(done), 60)), "the client's command ran to its end")


def about(env):
    d = wine(env.o.driver, "-command", str(COMMAND_ABOUT), "-press", "1", ABOUT_DIALOG)
    check(d.returncode == 0, "the About item opens the about window, OK closes it", d.stdout + d.stderr)
    # The fingerprint the window shows is the one the agent logs at start-up.
    shown = [line.split("Ephemeral key: ", 1)[1].strip() for line in env.agent_log_text().splitlines()
             if "Ephemeral key: " in line]
    reply = env.served(bytes([11]))
    keygen = None
    if reply and reply[4] == 12:
        r = Reader(reply[5:])
        blob = None
        for _ in range(r.u32()):
            blob, comment = r.string(), r.string()
        key = env.path("ephemeral.pub")
        with open(key, "w") as f:
            f.write("%s %s\n" % (Reader(blob).string().decode(), base64.b64encode(blob).decode()))
        out = run(["ssh-keygen", "-l", "-E", "sha256", "-f", key]).stdout.split()
        keygen = out[1] if len(out) > 1 else None
    check(bool(shown) and shown[0] == keygen, "the about window's key fingerprint is ssh-keygen's",
          "%r vs %r" % (shown, keygen))


def cancelled_login(env):
    reply = env.served(bytes([127]))
    check(succeeded(reply), "logout through the channel again", repr(reply))
    # A login over the channel itself, while the dialog it opened was cancelled.
    reply, answered = env.served_through_dialogs(bytes([126]) + ssh_string("alice") + ssh_string("alice-password"),
                                                 (LOGIN_DIALOG, []))
    check(answered, "a cancelled login dialog")
    check(succeeded(reply), "the request is served after the cancel: alice logged in through the channel",
          repr(reply))
    check_identities(env, "alice")

    # bob's login over the channel asks the challenge; each request made
    # before the login completes opens the dialog again.
    reply = env.served(bytes([127]))
    check(succeeded(reply), "logout through the channel once more", repr(reply))
    reply, answered = env.served_through_dialogs(bytes([126]) + ssh_string("bob") + ssh_string("bob-password"),
                                                 (LOGIN_DIALOG, []))
    challenge = None
    if reply and len(reply) > 5 and reply[4] == 134:
        r = Reader(reply[5:])
        challenge = (r.string().decode(), r.string().decode())
    check(answered and challenge == ("Enter the code from your authenticator app", "Code: "),
          "login of bob through the channel asks the multi-factor challenge", repr(reply))
    reply, answered = env.served_through_dialogs(bytes([135]) + ssh_string("123456"), (LOGIN_DIALOG, []))
    check(answered and succeeded(reply), "the challenge's answer through the channel completes the login",
          repr(reply))
    check_identities(env, "bob")


def xdotool(*args):
    return run(["xdotool", *args], timeout=30)


def visible_windows(name=None, classname=None):
    args = ["search", "--onlyvisible"]
    args += ["--name", name] if name else ["--classname", classname]
    return xdotool(*args).stdout.split()


def window_geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window).stdout.split()
    return {k: int(v) for k, v in (line.split("=", 1) for line in out) if v.isdigit()}


def tray_exit(env):
    tray = wait_until(lambda: visible_windows(name="Wine System Tray"), 30)
    if not check(bool(tray), "tray icon shown"):
        return
    # The first icon sits at the bottom left of the tray window, which has a
    # caption above it or none, depending on whether Wine's desktop process
    # was already running when the icon was added.
    geometry = window_geometry(tray[0])
    icon = ["mousemove", "--window", tray[0], "12", str(max(geometry["HEIGHT"] - 10, 5))]
    xdotool(*icon, "click", "--repeat", "2", "--delay", "100", "1")
    about_window = wait_until(lambda: visible_windows(classname="zelvo-agent-windows.exe"), 20)
    if about_window and os.path.exists("/usr/bin/import"):
        run(["/usr/bin/import", "-window", about_window[0], env.path("about.png")], timeout=30)
    d = wine(env.o.driver, "-press", "1", ABOUT_DIALOG, timeout=60)
    check(bool(about_window) and d.returncode == 0, "a double click on the tray icon opens the about window",
          d.stdout + d.stderr)
    xdotool(*icon, "click", "3")
    menu = wait_until(lambda: visible_windows(classname="zelvo-agent-windows.exe"), 20)
    check(bool(menu), "a right click on the tray icon opens the menu")
    # For a person to look at: the tray window with its open menu.
    if os.path.exists("/usr/bin/import"):
        run(["/usr/bin/import", "-window", "root", "-crop", "400x300+0+0", env.path("tray-menu.png")], timeout=30)
    if menu:
        # E&xit, the last item.
        geometry = window_geometry(menu[0])
        xdotool("mousemove", "--window", menu[0], "30", str(geometry["HEIGHT"] - 10), "click", "1")
    status = None
    try:
        status = env.agent.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
    check(status == 0, "Exit ends the agent with status 0", "status %r" % status)
    check(not visible_windows(name="Wine System Tray"), "Exit removes the tray icon")
    check(not session_saved(env), "Exit removes the saved session it wrote")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("agent", "client", "driver", "source", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--putty", help="folder of plink.exe and pscp.exe (default: scripts/build-putty-windows)")
    opts = parser.parse_args()
    if not opts.putty:
        built = run([os.path.join(opts.source, "scripts/build-putty-windows")], timeout=1500)
        if built.returncode != 0:
            print("PuTTY's clients cannot be built:\n" + built.stderr[-4000:])
            return 1
        opts.putty = built.stdout.strip().splitlines()[-1]
    for var in ("WINEPREFIX", "DISPLAY"):
        if not os.environ.get(var):
            print("%s is not set: run this under scripts/test-windows" % var)
            return 1
    shutil.rmtree(opts.work, ignore_errors=True)
    os.makedirs(opts.work)
    env = Env(opts)
    try:
        env.start_fake_server()
        env.start_sshd()
        env.publish_sshd()
        env.prepare_registry()
        env.start_agent()
        # A foreign owner is refused before the login check, so no dialog opens yet.
        up = wait_until(lambda: env.request(bytes([11]), "-owner", "foreign")[0] == 0, 90, step=0.5)
        if not check(bool(up), "agent window answers"):
            print(env.agent_log_text())
            return 1
        check("Resource data not found" not in env.agent_log_text(), "the program loads its icon resource",
              env.agent_log_text()[-2000:])
        dialog_login(env)
        channel_edge_cases(env)
        ssh_clients(env)
        connect_flow(env)
        about(env)
        mfa_login(env)
        cancelled_login(env)
        tray_exit(env)
    finally:
        stop_all()
    if FAILURES:
        print("agent log:\n" + env.agent_log_text())
        print("sshd log:\n" + open(env.path("sshd.log"), errors="replace").read()[-4000:])
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
