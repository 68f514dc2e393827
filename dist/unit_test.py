#!/usr/bin/python3
"""The systemd user unit as a user manager finds, loads and runs it.

usage: unit_test.py BUILD_DIR

Installs BUILD_DIR with `cmake --install` into a scratch home's ~/.local (and,
under DESTDIR, with the prefixes /usr/local and /usr), then checks: that the
unit lies where `systemd-analyze --user unit-paths` looks for that home and
verifies clean; that its restart policy restarts the agent after each way the
agent is seen to end and gives up on a start that keeps failing; and what its
start and stop commands do to the manager's environment, run as the unit
gives them, beside a real agent, with stand-ins for systemctl and
dbus-update-activation-environment that keep that environment in a file and
record every call. Every agent a test started is stopped by its process ID.
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.path.abspath(sys.argv[1])
UNIT = "zelvo-agent.service"
OTHER = "/run/user/1000/gnupg/S.gpg-agent.ssh"  # another agent's socket

# The stand-in keeps the manager's environment as NAME=VALUE lines in
# $STUB_ENVIRONMENT and appends each call, shell-quoted, to $STUB_CALLS.
SYSTEMCTL = r'''#!/usr/bin/python3
import os, shlex, sys
with open(os.environ["STUB_CALLS"], "a") as f:
    f.write(shlex.join(["systemctl"] + sys.argv[1:]) + "\n")
if sys.argv[1:2] != ["--user"] or len(sys.argv) < 3:
    sys.exit("stand-in systemctl: only --user VERB")
path = os.environ["STUB_ENVIRONMENT"]
with open(path) as f:
    env = dict(line.split("=", 1) for line in f.read().splitlines())
verb, args = sys.argv[2], sys.argv[3:]
if verb == "show-environment":
    print("".join(f"{k}={v}\n" for k, v in env.items()), end="")
elif verb == "set-environment":
    env.update(a.split("=", 1) for a in args)
elif verb == "unset-environment":
    for name in args:
        env.pop(name, None)
else:
    sys.exit(f"stand-in systemctl: unknown verb {verb}")
with open(path, "w") as f:
    f.write("".join(f"{k}={v}\n" for k, v in env.items()))
'''
DBUS_UPDATE = r'''#!/usr/bin/python3
import os, shlex, sys
with open(os.environ["STUB_CALLS"], "a") as f:
    f.write(shlex.join(["dbus-update-activation-environment"] + sys.argv[1:]) + "\n")
'''

STUBS = {"systemctl": SYSTEMCTL, "dbus-update-activation-environment": DBUS_UPDATE}


def read_unit(path):
    """The unit's sections as {section: {key: [values in order]}}."""
    sections, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), {})
                continue
            key, value = line.split("=", 1)
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def seconds(span):
    """A systemd time span such as 2, 2s, 500ms or 1min, in seconds."""
    total = 0.0
    for word in span.split():
        number = word.rstrip("abcdefghijklmnopqrstuvwxyz")
        unit = word[len(number):] or "s"
        total += float(number) * {"ms": 0.001, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600}[unit]
    return total


def restarts(service, outcome):
    """Whether systemd restarts a service with these settings after OUTCOME.

    OUTCOME is ("exited", status) or ("killed", signal number); the table is
    the one of Restart= in systemd.service(5)."""
    how, value = outcome
    def named(key):
        words = " ".join(service.get(key, [])).split()
        if how == "exited":
            return str(value) in words
        return signal.Signals(value).name in words or signal.Signals(value).name[3:] in words
    if named("RestartPreventExitStatus"):
        return False
    if named("RestartForceExitStatus"):
        return True
    clean = (value == 0 if how == "exited" else value in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM,
                                                          signal.SIGPIPE)) or named("SuccessExitStatus")
    policy = service.get("Restart", ["no"])[-1]
    if clean:
        return policy in ("always", "on-success")
    if how == "exited":
        return policy in ("always", "on-failure")
    return policy in ("always", "on-failure", "on-abnormal", "on-abort")


def wait_for(predicate, seconds_):
    deadline = time.monotonic() + seconds_
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def installed_unit(root):
    found = [os.path.join(top, UNIT) for top, _, names in os.walk(root) if UNIT in names]
    if len(found) != 1:
        raise AssertionError(f"{UNIT} installed {len(found)} times under {root}: {found}")
    return found[0]


class Installed(unittest.TestCase):
    """An install into a scratch home's ~/.local and the unit it holds."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="zelvo-unit-")
        cls.home = os.path.join(cls.scratch, "home")
        cls.runtime = os.path.join(cls.scratch, "run")
        os.makedirs(cls.home)
        os.mkdir(cls.runtime, 0o700)
        cls.prefix = os.path.join(cls.home, ".local")
        cls.install(cls.prefix)
        cls.unit = installed_unit(cls.prefix)
        cls.sections = read_unit(cls.unit)
        cls.agent = os.path.join(cls.prefix, "bin", "zelvo-agent")
        # The environment a user manager gives its services, less its PATH.
        cls.env = {"HOME": cls.home, "XDG_RUNTIME_DIR": cls.runtime, "PATH": os.environ["PATH"],
                   "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def install(cls, prefix, destdir=None):
        env = dict(os.environ)
        if destdir:
            env["DESTDIR"] = destdir
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, env=env,
                       stdout=subprocess.DEVNULL, timeout=120)

    def setUp(self):
        self.started = []

    def tearDown(self):
        for p in self.started:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def start_agent(self, folder, *args):
        """The installed agent as the unit starts it, its sockets in FOLDER."""
        p = subprocess.Popen([self.agent, "-a", os.path.join(folder, "agent.sock"),
                              "-x", os.path.join(folder, "proxy.sock"), *args],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.started.append(p)
        return p


class Unit(Installed):
    # Where the unit goes.

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_unit_is_where_the_user_manager_looks(self):
        paths = subprocess.run(["systemd-analyze", "--user", "unit-paths"], env=self.env, check=True,
                               capture_output=True, text=True, timeout=60).stdout.splitlines()
        cases = [("~/.local", self.prefix, None), ("/usr/local", "/usr/local", "destdir-local"),
                 ("/usr", "/usr", "destdir-usr")]
        for name, prefix, destdir in cases:
            with self.subTest(prefix=name):
                if destdir:
                    root = os.path.join(self.scratch, destdir)
                    self.install(prefix, root)
                    folder = "/" + os.path.relpath(os.path.dirname(installed_unit(root)), root)
                else:
                    folder = os.path.dirname(self.unit)
                self.assertIn(folder, paths)
                if name == "/usr":  # the package's place, as Debian has it
                    self.assertEqual(folder, "/usr/lib/systemd/user")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_installed_unit_verifies(self):
        # Without a user manager systemd-analyze still loads the unit as one
        # would, given a runtime folder for %t; the man page it names is not
        # installed where man looks.
        r = subprocess.run(["systemd-analyze", "--user", "--man=no", "verify", self.unit],
                           env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    # When it restarts.

    def outcome(self, p):
        p.wait(30)
        return ("exited", p.returncode) if p.returncode >= 0 else ("killed", -p.returncode)

    def test_restart_policy(self):
        service, unit = self.sections["Service"], self.sections["Unit"]
        # The ways the agent ends, as seen, and whether the unit starts it
        # again: after an ending signal or a crash, yes; after a start that
        # fails (a broken configuration file), which trying again does not
        # mend, no: the unit is failed at once, with the agent's message.
        seen = []
        folder = tempfile.mkdtemp(dir=self.scratch)
        for name, sig in [("SIGHUP", signal.SIGHUP), ("SIGTERM from kill", signal.SIGTERM),
                          ("SIGINT", signal.SIGINT), ("SIGABRT", signal.SIGABRT), ("SIGKILL", signal.SIGKILL)]:
            p = self.start_agent(folder)
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "agent.sock")), 30))
            p.send_signal(sig)
            seen.append((name, self.outcome(p), True))
            os.unlink(os.path.join(folder, "agent.sock"))
        broken = os.path.join(self.scratch, "broken.json")
        with open(broken, "w") as f:
            f.write("{")
        p = self.start_agent(folder, "-config", broken)
        seen.append(("failed start", self.outcome(p), False))
        self.assertRegex(p.stderr.read(), r"^Failed to read configuration file: ")
        self.assertEqual(seen[0][1], ("exited", 0))  # why Restart=on-failure would not do
        self.assertEqual(seen[-1][1], ("exited", 1))
        for name, outcome, again in seen:
            with self.subTest(ended=name, outcome=outcome):
                self.assertEqual(restarts(service, outcome), again, service)
        # An agent that keeps ending at once, each try taking up to a second,
        # reaches the limit within its interval, and the interval is at most a
        # minute: the unit ends failed after at most 5 tries.
        for key in ("StartLimitIntervalSec", "StartLimitBurst"):
            self.assertNotIn(key, service, "[Unit] is where systemd reads it")
            self.assertIn(key, unit)
        burst = int(unit["StartLimitBurst"][-1])
        interval = seconds(unit["StartLimitIntervalSec"][-1])
        restart_sec = seconds(service.get("RestartSec", ["0.1"])[-1])
        self.assertLessEqual(burst, 5)
        self.assertLess((burst - 1) * (restart_sec + 1), interval)
        self.assertLessEqual(interval, 60)


class Environment(Installed):
    """The unit's start and stop commands against the manager's environment."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.runtime, "zelvo-agent")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.mkdir(self.folder, 0o700)  # RuntimeDirectory=, made afresh at each start
        self.own = os.path.join(self.folder, "agent.sock")
        self.proxy = os.path.join(self.folder, "proxy.sock")
        self.output = ""
        self.stubs = stubs = tempfile.mkdtemp(dir=self.scratch, prefix="stubs-")
        for name, text in STUBS.items():
            with open(os.path.join(stubs, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(stubs, name), 0o755)
        self.state = os.path.join(stubs, "environment")
        self.calls = os.path.join(stubs, "calls")
        open(self.calls, "w").close()
        self.stub_env = dict(self.env, PATH=stubs + ":" + self.env["PATH"], STUB_ENVIRONMENT=self.state,
                             STUB_CALLS=self.calls)

    def set_manager(self, env):
        with open(self.state, "w") as f:
            f.write("".join(f"{k}={v}\n" for k, v in env.items()))

    def manager(self):
        with open(self.state) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def recorded(self):
        with open(self.calls) as f:
            return [shlex.split(line) for line in f.read().splitlines()]

    def commands(self, key):
        """The unit's KEY= command lines, with %t for the runtime folder and
        the stand-ins for the programs they stand for, each with whether its
        failure counts."""
        found = []
        for line in self.sections["Service"].get(key, []):
            counts = not line.startswith("-")
            argv = shlex.split(line.lstrip("-@:+!").replace("%t", self.runtime))
            if os.path.basename(argv[0]) in STUBS:
                argv[0] = os.path.join(self.stubs, os.path.basename(argv[0]))
            found.append((argv, counts))
        return found

    def run_unit(self, key, mainpid=None):
        """Runs the KEY= lines in turn as systemd does, with $MAINPID for the
        agent's process ID; False once one whose failure counts fails. The
        output and each failure, counted or not, go to self.output."""
        env = dict(self.stub_env)
        if mainpid:
            env["MAINPID"] = str(mainpid)
        for argv, counts in self.commands(key):
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
            self.output += r.stdout + r.stderr + (f"{argv} ended with {r.returncode}\n" if r.returncode else "")
            if r.returncode != 0 and counts:
                return False
        return True

    def start(self):
        """The unit's start: ExecStartPre=, the agent, ExecStartPost=."""
        self.run_unit("ExecStartPre")
        agent = self.start_agent(self.folder)
        self.run_unit("ExecStartPost", agent.pid)
        self.assertEqual(self.output, "")
        return agent

    def stop(self, agent):
        agent.terminate()
        agent.wait(30)
        self.run_unit("ExecStopPost")
        self.assertEqual(self.output, "")

    def test_publish_and_withdraw(self):
        unrelated = {"DISPLAY": ":0", "PATH": "/usr/bin:/bin"}
        own, other = self.own, OTHER
        # (case, SSH_AUTH_SOCK before the start or None, what another agent
        # publishes while it runs or None, SSH_AUTH_SOCK after the start and
        # after the stop, None for unset)
        cases = [
            ("absent", None, None, own, None),
            ("blank, as a launcher that blanks it on stop leaves it", "", None, own, None),
            ("this agent's own", own, None, own, None),
            ("another agent's", other, None, other, other),
            ("another agent's published while this one runs", None, other, own, other),
        ]
        for case, before, meanwhile, started, stopped in cases:
            with self.subTest(case=case):
                open(self.calls, "w").close()
                self.set_manager(dict(unrelated, **({} if before is None else {"SSH_AUTH_SOCK": before})))
                agent = self.start()
                expected = dict(unrelated, ZELVO_AGENT_PROXY=self.proxy)
                if started is not None:
                    expected["SSH_AUTH_SOCK"] = started
                self.assertEqual(self.manager(), expected)
                if meanwhile is not None:
                    self.set_manager(dict(self.manager(), SSH_AUTH_SOCK=meanwhile))
                self.stop(agent)
                expected = dict(unrelated)
                if stopped is not None:
                    expected["SSH_AUTH_SOCK"] = stopped
                self.assertEqual(self.manager(), expected)
                # D-Bus learns what the manager learnt at the start; nothing is
                # ever blanked, there or in the manager.
                calls = self.recorded()
                published = [c[3:] for c in calls if c[:3] == ["systemctl", "--user", "set-environment"]]
                dbus = [[a for a in c[1:] if "=" in a] for c in calls if c[0] == "dbus-update-activation-environment"]
                self.assertEqual(len(published), 1, calls)
                self.assertIn(dbus, ([], published), calls)
                self.assertEqual([a for c in calls for a in c if a.endswith("=")], [], calls)
                shutil.rmtree(self.folder)
                os.mkdir(self.folder, 0o700)
                self.output = ""

    def test_publishes_only_once_the_agent_listens(self):
        self.set_manager({})
        self.assertTrue(self.run_unit("ExecStartPre"), self.output)
        self.assertEqual(self.manager(), {})
        # Started before the agent: it waits for the agent to answer.
        [(argv, _)] = self.commands("ExecStartPost")
        waiting = subprocess.Popen(argv, env=self.stub_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        time.sleep(1)
        self.assertIsNone(waiting.poll())
        self.assertEqual(self.manager(), {})
        agent = self.start_agent(self.folder)
        out, err = waiting.communicate(timeout=30)
        self.assertEqual(waiting.returncode, 0, err)
        self.assertEqual(self.manager(), {"SSH_AUTH_SOCK": self.own, "ZELVO_AGENT_PROXY": self.proxy})
        self.stop(agent)

    def test_the_profile_scripts_agent_gives_way(self):
        # The profile script started an agent at the unit's paths before the
        # unit was enabled: the unit's start ends it, so one agent serves the
        # paths that the script's shells already use. A PID file that names
        # some other program leaves that program alone.
        self.set_manager({})
        pid_file = os.path.join(self.folder, "agent.pid")
        other = subprocess.Popen(["sleep", "60"])
        self.started.append(other)
        with open(pid_file, "w") as f:
            f.write("%d\n" % other.pid)
        self.assertTrue(self.run_unit("ExecStartPre"), self.output)
        self.assertIsNone(other.poll())
        scripts = self.start_agent(self.folder)
        with open(pid_file, "w") as f:
            f.write("%d\n" % scripts.pid)
        self.assertTrue(wait_for(lambda: os.path.exists(self.own), 10))
        agent = self.start()
        self.assertIsNotNone(scripts.poll(), "the profile script's agent still runs beside the unit's")
        self.assertEqual(self.manager(), {"SSH_AUTH_SOCK": self.own, "ZELVO_AGENT_PROXY": self.proxy})
        self.stop(agent)

    def test_an_agent_that_ended_publishes_nothing(self):
        self.set_manager({"DISPLAY": ":0"})
        ended = subprocess.Popen(["true"])
        ended.wait()
        start = time.monotonic()
        self.assertTrue(self.run_unit("ExecStartPre"), self.output)
        self.assertFalse(self.run_unit("ExecStartPost", ended.pid))
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(self.manager(), {"DISPLAY": ":0"})
        self.assertFalse([c for c in self.recorded() if c[1:3] != ["--user", "show-environment"]])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
