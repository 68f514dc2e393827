#!/usr/bin/python3
"""The profile script as login shells source it.

usage: profile_test.py BUILD_DIR

Installs BUILD_DIR with `cmake --install` into a scratch prefix and sources
the installed share/zelvo-agent/profile.sh from the ~/.profile (~/.zprofile
for zsh) of a scratch home, in bash, dash and, when installed, zsh. Every
agent a test started is found by its program's path under the prefix and
stopped by its process ID.

Where no user manager runs, a stand-in `systemctl` on the shell's PATH plays
one for the unit; the tests beside another user's folders run as scratch
users made with useradd, so only as root.
"""
import contextlib
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.path.abspath(sys.argv[1])
INSTALLED = [
    "bin/zelvo-agent",
    "bin/zelvo-agent-ctl",
    "bin/zelvo-nc",
    "libexec/zelvo-agent/session-environment",
    "share/doc/zelvo-agent/README.md",
    "share/doc/zelvo-agent/changelog.Debian.gz",
    "share/doc/zelvo-agent/copyright",
    "share/man/man1/zelvo-agent-ctl.1.gz",
    "share/man/man1/zelvo-agent.1.gz",
    "share/man/man1/zelvo-nc.1.gz",
    "share/systemd/user/zelvo-agent.service",
    "share/zelvo-agent/profile.sh",
]
SHELLS = [s for s in ("bash", "dash", "zsh") if shutil.which(s)]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The agent's folder when the session has no runtime folder: one per host
# under the home, which NFS may share between hosts.
HOST = os.uname().nodename.split(".")[0]


def agents(program):
    """Process IDs of the running processes of the program at this path."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe == program and state != "Z":
            found.append(int(entry))
    return sorted(found)


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def owner(pid):
    return os.stat(f"/proc/{pid}").st_uid


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode().split("\0")[:-1]


@contextlib.contextmanager
def stuck_listener(path):
    """A socket at PATH whose listen queue is full and that never accepts."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    queued = []
    try:
        while len(queued) < 64:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(path)
            except BlockingIOError:
                c.close()
                break
            queued.append(c)
        yield
    finally:
        for c in queued:
            c.close()
        listener.close()


def reap(pid, seconds):
    """Waits for the child PID to end; kills it when it does not in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return False


class Logins(unittest.TestCase):
    """Login shells of a scratch home that source the installed script."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="zelvo-profile-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        cls.agent = os.path.join(cls.prefix, "bin", "zelvo-agent")
        cls.ctl = os.path.join(cls.prefix, "bin", "zelvo-agent-ctl")
        cls.script = os.path.join(cls.prefix, "share", "zelvo-agent", "profile.sh")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.scratch, prefix="home-")
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        self.write_profile()
        # An interactive zsh without a start-up file of its own asks to make one.
        open(os.path.join(self.home, ".zshrc"), "w").close()
        self.env = {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "PATH": os.environ["PATH"],
                    "TMPDIR": self.home, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        self.user = None  # (uid, gid) the login shells run as; None for this process's
        self.children = []

    def tearDown(self):
        for pid in agents(self.agent):
            os.kill(pid, signal.SIGTERM)
            if not wait_gone(pid, 10):
                os.kill(pid, signal.SIGKILL)
        for child in self.children:
            child.wait(10)
        self.children = []

    def write_profile(self, before="", line=None):
        """The start-up files: BEFORE, then the line that sources the script."""
        line = line or f". {self.script}"
        for rc in (".profile", ".zprofile"):
            with open(os.path.join(self.home, rc), "w") as f:
                f.write(f'{before}{line}\necho "sourced=$?"\n')

    def login(self, shell, command, timeout=60):
        """Runs COMMAND in a login shell; returns (status, stdout, stderr, seconds)."""
        start = time.monotonic()
        ids = {"user": self.user[0], "group": self.user[1], "extra_groups": []} if self.user else {}
        r = subprocess.run([shell, "-l", "-c", command], env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=timeout, cwd=self.home, **ids)
        return r.returncode, r.stdout, r.stderr, time.monotonic() - start

    def sock(self, name, folder=None):
        return os.path.join(folder or os.path.join(self.runtime, "zelvo-agent"), name)

    def fallback(self):
        return os.path.join(self.home, ".zelvo", "run", HOST)

    def assert_serves(self, shell, folder=None):
        """A login shell gets the fixed paths and an agent that answers there."""
        # /etc/profile may set PATH anew: the control program is named by its path.
        rc, out, err, _ = self.login(
            shell, f'echo "auth=$SSH_AUTH_SOCK proxy=$ZELVO_AGENT_PROXY"; {self.ctl} status >/dev/null')
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(out.splitlines(), [
            "sourced=0", f"auth={self.sock('agent.sock', folder)} proxy={self.sock('proxy.sock', folder)}"])


class ProfileScript(Logins):
    def test_installed_files(self):
        found = []
        for top, _, names in os.walk(self.prefix):
            found += [os.path.relpath(os.path.join(top, n), self.prefix) for n in names]
        self.assertEqual(sorted(found), sorted(INSTALLED))
        with open(os.path.join(self.prefix, "share/systemd/user/zelvo-agent.service")) as f:
            self.assertIn(f"\nExecStart={self.agent} -a %t/zelvo-agent/agent.sock -x %t/zelvo-agent/proxy.sock\n",
                          f.read())

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_unit_verifies(self):
        # Without a user manager systemd-analyze still loads the unit as one
        # would, given a runtime folder for %t; the man page it names is not
        # installed where man looks.
        r = subprocess.run(["systemd-analyze", "--user", "--man=no", "verify",
                            os.path.join(self.prefix, "share/systemd/user/zelvo-agent.service")],
                           env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_uninstall_by_manifest(self):
        # The README's way: remove what the manifest of the install lists.
        prefix = os.path.join(self.home, "prefix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, cwd=self.home,
                       stdout=subprocess.DEVNULL, timeout=120)
        manifest = os.path.join(BUILD_DIR, "install_manifest.txt")
        with open(manifest) as f:
            listed = sorted(os.path.relpath(line, prefix) for line in f.read().splitlines())
        self.assertEqual(listed, sorted(INSTALLED))
        subprocess.run(f"xargs rm -f <{manifest}", shell=True, check=True, timeout=60)
        left = [os.path.join(top, n) for top, _, names in os.walk(prefix) for n in names]
        self.assertEqual(left, [])

    def test_shells_in_a_row_share_one_agent(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.assert_serves(shell)
                first = agents(self.agent)
                self.assertEqual(len(first), 1)
                self.assert_serves(shell)
                self.assertEqual(agents(self.agent), first)
                self.tearDown()

    def test_leftovers_of_a_killed_agent_are_replaced(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.assert_serves(shell)
                [killed] = agents(self.agent)
                os.kill(killed, signal.SIGKILL)
                self.assertTrue(wait_gone(killed, 10))
                self.assertTrue(os.path.exists(self.sock("agent.sock")))  # what it left
                self.assert_serves(shell)
                [started] = agents(self.agent)
                self.assertNotEqual(started, killed)
                self.tearDown()

    def test_broken_configuration_gives_up_with_the_agents_message(self):
        os.mkdir(os.path.join(self.home, ".zelvo"))
        config = os.path.join(self.home, ".zelvo", "agent.json")
        with open(config, "w") as f:
            f.write("{")
        for shell in SHELLS:
            with self.subTest(shell=shell):
                rc, out, err, seconds = self.login(shell, "true")
                self.assertLess(seconds, 5)
                self.assertEqual(out, "sourced=1\n")
                self.assertRegex(err, f"^zelvo-agent did not start with the configuration file {re.escape(config)}:\n"
                                 "Failed to read configuration file: ")
                self.assertEqual(agents(self.agent), [])

    def test_started_agent_runs_in_the_root_with_its_files_beside_the_sockets(self):
        folder = os.path.join(self.runtime, "zelvo-agent")
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            stop = next((line.strip() for line in f if "agent.pid" in line and line.startswith("  kill ")), None)
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.tearDown()
                self.assert_serves(shell)
                [agent] = agents(self.agent)
                self.assertEqual(os.readlink(f"/proc/{agent}/cwd"), "/")
                with open(os.path.join(folder, "agent.pid")) as f:
                    self.assertEqual(f.read(), f"{agent}\n")
                self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700)
                self.assertEqual(os.stat(os.path.join(folder, "agent.log")).st_mode & 0o777, 0o600)
                # The README's way to stop the script's agent.
                self.assertIsNotNone(stop, "the README shows no kill of the PID file")
                rc, out, err, _ = self.login(shell, stop)
                self.assertEqual((rc, out, err), (0, "sourced=0\n", ""))
                self.assertTrue(wait_gone(agent, 10))

    def test_without_a_runtime_folder_the_agent_is_the_hosts_own(self):
        del self.env["XDG_RUNTIME_DIR"]
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.tearDown()
                self.assert_serves(shell, self.fallback())
                self.assertTrue(os.path.exists(self.sock("agent.log", self.fallback())))
                self.assertEqual(os.stat(os.path.join(self.home, ".zelvo")).st_mode & 0o777, 0o700)
        # A home so deep that the socket's path would not fit a socket address.
        deep = os.path.join(self.home, *["d" * 30] * 3)
        os.makedirs(deep)
        shutil.copy(os.path.join(self.home, ".profile"), deep)
        self.env["HOME"] = deep
        for shell in SHELLS:
            with self.subTest(shell=shell, home="deep"):
                self.tearDown()
                rc, out, err, _ = self.login(shell, "true")
                self.assertEqual((rc, out), (0, "sourced=1\n"))
                self.assertEqual(err, f"zelvo-agent: the path {deep}/.zelvo/run/{HOST}/agent.sock is too long "
                                 "for a socket\n")
                self.assertEqual(agents(self.agent), [])

    def test_check_of_an_agent_that_never_accepts_is_bounded(self):
        os.mkdir(os.path.join(self.runtime, "zelvo-agent"), 0o700)
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.tearDown()
                for name in ("agent.sock", "proxy.sock"):  # what the last agent left
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(self.sock(name))
                with stuck_listener(self.sock("agent.sock")), stuck_listener(self.sock("proxy.sock")):
                    rc, out, err, seconds = self.login(
                        shell, f'echo "auth=$SSH_AUTH_SOCK"; {self.ctl} status >/dev/null', timeout=30)
                # At most 5 s on the stuck socket, then an agent of its own.
                self.assertEqual((rc, err), (0, ""), out)
                self.assertEqual(out.splitlines(), ["sourced=0", f"auth={self.sock('agent.sock')}"])
                self.assertLess(seconds, 9)
                self.assertEqual(len(agents(self.agent)), 1)

    def test_guarded_line_lets_the_login_go_on_without_the_script(self):
        with open(self.script) as f:
            header = [line for line in f.read().splitlines() if line.startswith("#")]
        guarded = f"[ -r {self.script} ] && . {self.script}"
        self.assertIn(f"#   {guarded}", header)
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        for form in ("/usr/share/zelvo-agent/profile.sh", "~/.local/share/zelvo-agent/profile.sh"):
            self.assertTrue(f"\n  [ -r {form} ] && . {form}\n" in readme, f"the README shows no guarded {form}")
        # The package removed: the line stays in ~/.profile, the script is gone.
        gone = os.path.join(self.home, "removed", "profile.sh")
        self.write_profile(line=guarded.replace(self.script, gone))
        for shell in SHELLS:
            with self.subTest(shell=shell):
                rc, out, err, _ = self.login(shell, "echo ran")
                self.assertEqual((rc, out, err), (0, "sourced=1\nran\n", ""))

    @unittest.skipUnless(shutil.which("ssh-agent") and shutil.which("ssh-add"), "no ssh-agent")
    def test_forwarded_agent_of_an_ssh_login_is_kept(self):
        forwarded = os.path.join(self.home, "forwarded.sock")
        agent = subprocess.run(["ssh-agent", "-s", "-a", forwarded], capture_output=True, text=True, check=True,
                               timeout=30, env=self.env)
        ssh_agent = int(re.search(r"SSH_AGENT_PID=(\d+);", agent.stdout).group(1))
        self.addCleanup(os.kill, ssh_agent, signal.SIGTERM)
        gone = os.path.join(self.home, "gone.sock")
        cases = [
            # name, SSH_CONNECTION, SSH_AUTH_SOCK, whose agent the shell gets
            ("ssh login, forwarded agent answers", "127.0.0.1 50000 127.0.0.1 22", forwarded, "forwarded"),
            ("ssh login, forwarded socket gone", "127.0.0.1 50000 127.0.0.1 22", gone, "own"),
            ("console login, another agent answers", None, forwarded, "own"),
        ]
        for name, connection, inherited, whose in cases:
            for shell in SHELLS:
                with self.subTest(name, shell=shell):
                    self.tearDown()
                    self.env.pop("SSH_CONNECTION", None)
                    if connection:
                        self.env["SSH_CONNECTION"] = connection
                    self.env["SSH_AUTH_SOCK"] = inherited
                    rc, out, err, _ = self.login(shell, 'echo "auth=$SSH_AUTH_SOCK"; ssh-add -l >/dev/null; echo $?')
                    self.assertEqual((rc, err), (0, ""), out)
                    if whose == "forwarded":
                        # The forwarded agent has no keys: ssh-add -l ends 1.
                        self.assertEqual(out.splitlines(), ["sourced=0", f"auth={forwarded}", "1"])
                        self.assertEqual(agents(self.agent), [])
                    else:
                        self.assertEqual(out.splitlines()[:2], ["sourced=0", f"auth={self.sock('agent.sock')}"])
                        self.assertEqual(len(agents(self.agent)), 1)

    def test_agent_folder_that_is_not_private_is_refused(self):
        folder = os.path.join(self.runtime, "zelvo-agent")
        elsewhere = os.path.join(self.home, "elsewhere")
        precious = os.path.join(self.home, "precious")
        not_own = f"zelvo-agent: not using {folder}: not a folder of this user's own with mode 0700\n"
        lock_link = f"zelvo-agent: not using {folder}: its lock is a symbolic link\n"

        def link_folder():
            os.mkdir(elsewhere, 0o700)
            os.symlink(elsewhere, folder)

        def link_in_folder(name):
            os.mkdir(folder, 0o700)
            os.symlink(precious, os.path.join(folder, name))

        cases = [
            # name, set-up, the message, or None where an agent starts
            ("the folder is a link", link_folder, not_own),
            ("the folder is open to others", lambda: os.mkdir(folder, 0o755), not_own),
            ("the lock is a link", lambda: link_in_folder("lock"), lock_link),
            ("the log is a link", lambda: link_in_folder("agent.log"), None),
        ]
        for name, make, message in cases:
            for shell in SHELLS:
                with self.subTest(name, shell=shell):
                    self.tearDown()
                    for path in (folder, elsewhere):
                        if os.path.islink(path):
                            os.unlink(path)
                        else:
                            shutil.rmtree(path, ignore_errors=True)
                    with open(precious, "w") as f:
                        f.write("keep\n")
                    make()
                    rc, out, err, _ = self.login(shell, 'echo "auth=${SSH_AUTH_SOCK:-}"')
                    with open(precious) as f:
                        self.assertEqual(f.read(), "keep\n")
                    if message:
                        self.assertEqual((rc, out, err), (0, "sourced=1\nauth=\n", message))
                        self.assertEqual(agents(self.agent), [])
                    else:
                        self.assertEqual((rc, out, err), (0, f"sourced=0\nauth={self.sock('agent.sock')}\n", ""))
                        self.assertFalse(os.path.islink(self.sock("agent.log")))

    def test_hangup_of_the_first_shell_leaves_the_agent(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                pid, fd = pty.fork()
                if pid == 0:
                    os.execvpe(shell, [shell, "-l", "-i"], self.env)
                screen = b""
                deadline = time.monotonic() + 30
                while b"sourced=" not in screen and time.monotonic() < deadline:
                    if select.select([fd], [], [], 0.5)[0]:
                        try:
                            screen += os.read(fd, 4096)
                        except OSError:
                            break
                self.assertIn(b"sourced=0", screen)
                [agent] = agents(self.agent)
                # The terminal goes away, as when its window closes: the kernel
                # sends the shell SIGHUP and its reads of the terminal fail. A
                # bare SIGHUP while the shell is still setting up its line
                # editor is lost by bash 5.2, which then waits for input.
                os.close(fd)
                ended = reap(pid, 10)
                self.assertTrue(ended, f"{shell} outlived its hangup")
                time.sleep(0.5)
                self.assertEqual(agents(self.agent), [agent])
                self.assert_serves(shell)
                self.assertEqual(agents(self.agent), [agent])
                self.tearDown()


class WithTheUnit(Logins):
    """The profile script where a user manager runs, played by a stand-in
    `systemctl` that records its calls and answers for zelvo-agent.service
    from files in a state folder; its `start` runs an agent at the unit's
    paths, as the unit's ExecStart does (told apart by its configuration
    file, unit.json)."""

    STANDIN = """#!/bin/sh
echo "$*" >>{state}/calls
for word; do
  case $word in -*) ;; *) verb=${{verb:-$word}} ;; esac
done
case $verb in
  is-active) [ -e {state}/active ] ;;
  is-enabled) [ -e {state}/enabled ] ;;
  start)
    if [ -e {state}/fail ]; then
      echo "Job for zelvo-agent.service failed because the control process exited with error code." >&2
      exit 1
    fi
    mkdir -p -m 0700 {runtime}/zelvo-agent
    touch {state}/active
    delay=$(cat {state}/delay 2>/dev/null || echo 0)
    (sleep "$delay"; exec setsid {agent} -config {home}/.zelvo/unit.json \\
      -a {runtime}/zelvo-agent/agent.sock -x {runtime}/zelvo-agent/proxy.sock) </dev/null >/dev/null 2>&1 &
    ;;
  *) exit 1 ;;
esac
"""

    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.home, "manager")
        bindir = os.path.join(self.home, "bin")
        os.mkdir(self.state)
        os.mkdir(bindir)
        self.systemctl = os.path.join(bindir, "systemctl")
        with open(self.systemctl, "w") as f:
            f.write(self.STANDIN.format(state=self.state, runtime=self.runtime, agent=self.agent, home=self.home))
        os.chmod(self.systemctl, 0o755)
        # /etc/profile sets PATH anew; a user's ~/.profile may then add to it.
        self.write_profile(before=f"PATH={bindir}:$PATH\n")
        # The user manager's own socket, by which systemctl --user reaches it.
        os.mkdir(os.path.join(self.runtime, "systemd"), 0o755)
        self.manager = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.manager.bind(os.path.join(self.runtime, "systemd", "private"))
        self.manager.listen(8)
        self.addCleanup(self.manager.close)

    def set_state(self, *names, delay=0):
        for name in ("active", "enabled", "fail", "calls"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.state, name))
        for name in names:
            open(os.path.join(self.state, name), "w").close()
        with open(os.path.join(self.state, "delay"), "w") as f:
            f.write(f"{delay}\n")

    def calls(self):
        """The verbs the script's systemctl calls named, each checked for --user and the unit."""
        try:
            with open(os.path.join(self.state, "calls")) as f:
                lines = [line.split() for line in f.read().splitlines()]
        except FileNotFoundError:
            return []
        for words in lines:
            self.assertIn("--user", words)
            self.assertEqual(words[-1], "zelvo-agent")
        return [next(w for w in words if not w.startswith("-")) for words in lines]

    def unit_started(self):
        """The unit as the user manager starts it at login."""
        subprocess.run([self.systemctl, "--user", "start", "zelvo-agent"], check=True, timeout=30,
                       env=self.env)
        os.unlink(os.path.join(self.state, "calls"))

    def test_the_unit_serves_the_login_shell(self):
        unit_failed = ("Job for zelvo-agent.service failed because the control process exited with error code.\n"
                       "zelvo-agent: systemctl --user start zelvo-agent failed; see systemctl --user status "
                       "zelvo-agent\n")
        never = (f"zelvo-agent: zelvo-agent.service did not answer at {self.sock('agent.sock')} within 5 seconds; "
                 "see systemctl --user status zelvo-agent\n")
        cases = [
            # name, state, socket up after (s), started by the test first, calls that start it,
            # whose agent serves (None: nothing answers), message
            ("enabled, not started: the script starts it", ("enabled",), 1, False, True, "unit", ""),
            ("active, socket not yet up", ("enabled",), 2, True, False, "unit", ""),
            ("active, socket up", ("enabled",), 0, True, False, "unit", ""),
            ("neither enabled nor active", (), 0, False, False, "own", ""),
            ("enabled, its start fails", ("enabled", "fail"), 0, False, True, None, unit_failed),
            ("active, never answers", ("active",), 0, False, False, None, never),
        ]
        for name, state, delay, started, starts, whose, message in cases:
            for shell in SHELLS:
                with self.subTest(name, shell=shell):
                    self.tearDown()
                    shutil.rmtree(os.path.join(self.runtime, "zelvo-agent"), ignore_errors=True)
                    self.set_state(*state, delay=delay)
                    if started:
                        self.unit_started()
                    rc, out, err, seconds = self.login(shell, 'echo "auth=${SSH_AUTH_SOCK:-}"', timeout=30)
                    self.assertLess(seconds, 8)
                    self.assertEqual("start" in self.calls(), starts)
                    if whose:
                        self.assertEqual((rc, out, err), (0, f"sourced=0\nauth={self.sock('agent.sock')}\n", ""))
                        [agent] = agents(self.agent)
                        self.assertEqual(any(a.endswith("unit.json") for a in cmdline(agent)), whose == "unit")
                    else:
                        self.assertEqual((rc, out, err), (0, "sourced=1\nauth=\n", message))
                        self.assertEqual(agents(self.agent), [])

    def test_an_agent_of_the_script_keeps_serving_once_the_unit_is_enabled(self):
        # Enabled while the script's agent runs: starting the unit now would
        # take its paths over and leave that agent running unreachable.
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.tearDown()
                self.set_state()
                self.assert_serves(shell)
                [own] = agents(self.agent)
                self.set_state("enabled")
                self.assert_serves(shell)
                self.assertEqual(agents(self.agent), [own])
                self.assertNotIn("start", self.calls())

    def test_without_a_user_manager_systemctl_is_not_asked(self):
        self.manager.close()
        os.unlink(os.path.join(self.runtime, "systemd", "private"))
        self.set_state("enabled", "active")
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.tearDown()
                self.assert_serves(shell)
                [agent] = agents(self.agent)
                self.assertFalse(any(a.endswith("unit.json") for a in cmdline(agent)))
                self.assertEqual(self.calls(), [])


@unittest.skipUnless(os.geteuid() == 0, "needs root, to make the scratch users the folders belong to")
@unittest.skipUnless(shutil.which("useradd") and shutil.which("userdel"), "no useradd")
class BesideAnotherUser(Logins):
    """The profile script of a victim whose runtime folder another user can
    write in, or made first: the other user's agent and planted links there
    are never used, and the victim's agent starts in the private folder."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.scratch, 0o755)  # the scratch users reach the installed programs
        cls.names = []
        for role in ("v", "o"):
            name = f"zelvo-{role}{os.getpid()}"
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/bin/sh", name],
                           check=True, timeout=60)
            cls.names.append(name)
        cls.victim, cls.other = (pwd.getpwnam(n) for n in cls.names)

    @classmethod
    def tearDownClass(cls):
        for name in cls.names:
            subprocess.run(["userdel", name], timeout=60)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        for top, dirs, files in os.walk(self.home):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, self.victim.pw_uid, self.victim.pw_gid)
        os.chmod(self.home, 0o755)
        self.user = (self.victim.pw_uid, self.victim.pw_gid)
        self.precious = os.path.join(self.home, "precious")
        with open(self.precious, "w") as f:
            f.write("keep\n")
        os.chown(self.precious, *self.user)
        self.other_home = tempfile.mkdtemp(dir=self.scratch, prefix="other-")
        os.chown(self.other_home, self.other.pw_uid, self.other.pw_gid)
        os.chmod(self.other_home, 0o755)

    def as_other(self, *argv):
        subprocess.run(argv, check=True, timeout=30, user=self.other.pw_uid, group=self.other.pw_gid,
                       extra_groups=[])

    def plant(self, runtime, mode):
        """The other user's agent folder in RUNTIME, its agent listening there,
        its lock a link to the victim's file."""
        folder = os.path.join(runtime, "zelvo-agent")
        self.as_other("mkdir", "-m", mode, folder)
        self.as_other("ln", "-s", self.precious, os.path.join(folder, "lock"))
        agent = subprocess.Popen([self.agent, "-config", os.path.join(self.other_home, "agent.json"),
                                  "-a", os.path.join(folder, "agent.sock"), "-x", os.path.join(folder, "proxy.sock")],
                                 user=self.other.pw_uid, group=self.other.pw_gid, extra_groups=[],
                                 env={**self.env, "HOME": self.other_home, "TMPDIR": self.other_home},
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True, cwd="/")
        self.children.append(agent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(
                os.path.exists(os.path.join(folder, n)) for n in ("agent.sock", "proxy.sock")):
            time.sleep(0.05)
        return agent.pid

    def test_a_runtime_folder_not_the_users_own_is_passed_over(self):
        def shared():  # /tmp of a minimal container
            path = os.path.join(self.scratch, f"tmp-{os.path.basename(self.home)}")
            os.mkdir(path)
            os.chmod(path, 0o1777)
            return path, "0777"

        def made_first_by_the_other():  # /tmp/runtime-$USER, made before the victim logged in
            path = os.path.join(self.other_home, "runtime-victim")
            self.as_other("mkdir", "-m", "0755", path)
            return path, "0755"

        def open_to_others():  # the victim's own, but others may write in it
            path = os.path.join(self.home, "open-run")
            os.mkdir(path)
            os.chown(path, *self.user)
            os.chmod(path, 0o777)
            return path, "0755"

        for make in (shared, made_first_by_the_other, open_to_others):
            runtime, mode = make()
            foreign = self.plant(runtime, mode)
            self.env["XDG_RUNTIME_DIR"] = runtime
            for shell in SHELLS:
                with self.subTest(make.__name__, shell=shell):
                    for mine in [pid for pid in agents(self.agent) if pid != foreign]:
                        os.kill(mine, signal.SIGTERM)
                        self.assertTrue(wait_gone(mine, 10))
                    with open(self.precious, "w") as f:
                        f.write("keep\n")
                    self.assert_serves(shell, self.fallback())
                    with open(self.precious) as f:
                        self.assertEqual(f.read(), "keep\n")
                    [mine] = [pid for pid in agents(self.agent) if pid != foreign]
                    self.assertEqual(owner(mine), self.victim.pw_uid)
            self.tearDown()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
