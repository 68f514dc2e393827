#!/usr/bin/python3
"""The profile script as login shells source it.

usage: profile_test.py BUILD_DIR

Installs BUILD_DIR with `cmake --install` into a scratch prefix and sources
the installed share/zelvo-agent/profile.sh from the ~/.profile (~/.zprofile
for zsh) of a scratch home, in bash, dash and, when installed, zsh. Every
agent a test started is found by its program's path under the prefix and
stopped by its process ID.
"""
import os
import pty
import select
import shutil
import signal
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


class ProfileScript(unittest.TestCase):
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
        for rc in (".profile", ".zprofile"):
            with open(os.path.join(self.home, rc), "w") as f:
                f.write(f'. {self.script}\necho "sourced=$?"\n')
        # An interactive zsh without a start-up file of its own asks to make one.
        open(os.path.join(self.home, ".zshrc"), "w").close()
        self.env = {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "PATH": os.environ["PATH"],
                    "TMPDIR": self.home, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}

    def tearDown(self):
        for pid in agents(self.agent):
            os.kill(pid, signal.SIGTERM)
            if not wait_gone(pid, 10):
                os.kill(pid, signal.SIGKILL)

    def login(self, shell, command):
        """Runs COMMAND in a login shell; returns (status, stdout, stderr, seconds)."""
        start = time.monotonic()
        r = subprocess.run([shell, "-l", "-c", command], env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        return r.returncode, r.stdout, r.stderr, time.monotonic() - start

    def sock(self, name):
        return os.path.join(self.runtime, "zelvo-agent", name)

    def assert_serves(self, shell):
        """A login shell gets the fixed paths and an agent that answers there."""
        # /etc/profile may set PATH anew: the control program is named by its path.
        rc, out, err, _ = self.login(
            shell, f'echo "auth=$SSH_AUTH_SOCK proxy=$ZELVO_AGENT_PROXY"; {self.ctl} status >/dev/null')
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(out.splitlines(),
                         ["sourced=0", f"auth={self.sock('agent.sock')} proxy={self.sock('proxy.sock')}"])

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
        with open(os.path.join(self.home, ".zelvo", "agent.json"), "w") as f:
            f.write("{")
        for shell in SHELLS:
            with self.subTest(shell=shell):
                rc, out, err, seconds = self.login(shell, "true")
                self.assertLess(seconds, 5)
                self.assertEqual(out, "sourced=1\n")
                self.assertRegex(err, r"^Failed to read configuration file: ")
                self.assertEqual(agents(self.agent), [])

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
