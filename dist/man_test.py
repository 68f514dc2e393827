#!/usr/bin/python3
"""Holds the man pages to mandoc's lint and to what the programs do.

usage: man_test.py MAN_DIR ZELVO_AGENT ZELVO_AGENT_CTL ZELVO_NC

Each page's option list (the tags beginning with a dash in DESCRIPTION) must
name exactly the options the program's usage lists, each with an argument
exactly when the usage gives the option a value; the control program's
COMMANDS list must be its usage's command column, line for line, and the
lines its `status` entry lists must be the lines `status` prints, run against
an agent of the fake Zelvo server. The options a SYNOPSIS writes outside
brackets must be the ones the program refuses to run without.
"""
import html.parser
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

MAN_DIR, AGENT, CTL, NC = sys.argv[1:5]
FAKE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fake-server", "server.py")


class Sections(html.parser.HTMLParser):
    """The text of every <dt> of mandoc's HTML: those of the outermost lists by
    the section they stand in (tags), those of a list inside an item by that
    item's text (items)."""

    def __init__(self):
        super().__init__()
        self.tags = {}
        self.items = {}
        self.section = None
        self.text = None
        self.in_h1 = False
        self.lists = []  # for each open <dl>, the text of its latest <dt>

    def handle_starttag(self, tag, attrs):
        if tag == "h1":
            self.in_h1, self.section = True, ""
        elif tag == "dl":
            self.lists.append(None)
        elif tag == "dt":
            self.text = ""

    def handle_endtag(self, tag):
        if tag == "h1":
            self.in_h1 = False
        elif tag == "dl" and self.lists:
            self.lists.pop()
        elif tag == "dt" and self.text is not None:
            text = " ".join(self.text.split())
            if len(self.lists) > 1:
                self.items.setdefault(self.lists[-2], []).append(text)
            else:
                self.tags.setdefault(self.section, []).append(text)
            if self.lists:
                self.lists[-1] = text
            self.text = None

    def handle_data(self, data):
        if self.in_h1:
            self.section += data
        elif self.text is not None:
            self.text += data


def page_sections(page):
    out = subprocess.run(["mandoc", "-Thtml", os.path.join(MAN_DIR, page)], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    parser = Sections()
    parser.feed(out)
    return parser


def page_tags(page):
    return page_sections(page).tags


def page_text(page):
    """The page as mandoc prints it for a terminal, without the overstrikes
    of bold and underline, its lines long enough that none wraps."""
    out = subprocess.run(["mandoc", "-Tascii", "-Owidth=400", os.path.join(MAN_DIR, page)], capture_output=True,
                         text=True, check=True, timeout=30).stdout
    return re.sub(r".\x08", "", out)


def page_synopsis(page):
    return " ".join(page_text(page).split("\nSYNOPSIS\n", 1)[1].split("\n\n", 1)[0].split())


def synopsis_required(page):
    """The options that the page's SYNOPSIS writes outside brackets."""
    synopsis = page_synopsis(page)
    while re.search(r"\[[^][]*\]", synopsis):
        synopsis = re.sub(r"\[[^][]*\]", "", synopsis)
    return [word[1:] for word in synopsis.split()[1:] if word.startswith("-")]


def page_options(page):
    """{name: takes a value} of the page's option list."""
    options = {}
    for tag in page_tags(page).get("DESCRIPTION", []):
        if tag.startswith("-"):
            words = tag.split()
            options[words[0][1:]] = len(words) > 1
    return options


def usage(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout, r.stderr


def usage_options(text):
    """{name: takes a value} of an option listing in the parser's form:
    '  -name' with a value's type after a blank, then a tab or a line end."""
    options = {}
    for m in re.finditer(r"^  -(\S+)( \S+)?(?:\t|$)", text, re.M):
        options[m.group(1)] = m.group(2) is not None
    return options


def wait_until(ready, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def stop(proc):
    """Ends a process this test started, by its ID, and reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def typed(argv, env, prompt, answer, timeout=30):
    """Runs argv on a pseudo-terminal, types answer at the hidden prompt; the
    screen and the exit status."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    screen, sent = b"", False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the program has ended and closed the terminal
                break
            if not chunk:
                break
            screen += chunk
            # The program turns the echo off after the prompt, and throws
            # away what was typed before.
            if not sent and screen.endswith(prompt):
                wait_until(lambda: not termios.tcgetattr(fd)[3] & termios.ECHO, "the echo to go off")
                os.write(fd, answer)
                sent = True
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return screen.decode("utf-8", "replace"), os.waitstatus_to_exitcode(status)


class TestAgent:
    """A zelvo-agent of its own home and sockets; with a server, that one and
    its CA."""

    def __init__(self, work, name, server=None):
        self.home = os.path.join(work, name)
        os.makedirs(self.home)
        self.sock = os.path.join(self.home, "agent.sock")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.home,
                    "SSH_AUTH_SOCK": self.sock}
        argv = [AGENT, "-s", "-a", self.sock, "-x", os.path.join(self.home, "proxy.sock")]
        if server:
            argv += ["-zelvo", server.url, "-tls-cert", server.ca]
        log = os.path.join(self.home, "agent.log")
        with open(log, "w") as err:
            self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        wait_until(lambda: os.path.exists(self.sock) or self.proc.poll() is not None, "the agent's socket")
        if self.proc.poll() is not None:
            with open(log) as f:
                raise AssertionError("the agent ended with status %d: %s" % (self.proc.returncode, f.read()))

    def ctl(self, *args):
        r = subprocess.run([CTL, *args], env=self.env, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError("zelvo-agent-ctl %s: %d %s" % (" ".join(args), r.returncode, r.stderr))
        return r.stdout


class FakeServer:
    """The fake Zelvo server; its demo targets lead nowhere."""

    def __init__(self, work):
        folder = os.path.join(work, "server")
        port_file = os.path.join(work, "server.port")
        log = os.path.join(work, "server.log")
        self.ca = os.path.join(folder, "ca.pem")
        with open(log, "w") as out:
            self.proc = subprocess.Popen([sys.executable, FAKE_SERVER, "--cert-dir", folder, "--port-file",
                                          port_file, "--demo-sshd", "alice@127.0.0.1:2222"], stdout=out, stderr=out)
        wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, "the fake server's port")
        if self.proc.poll() is not None:
            with open(log) as f:
                raise AssertionError("the fake server ended: " + f.read())
        with open(port_file) as f:
            self.url = "https://127.0.0.1:" + f.read().strip()


def status_labels(out):
    """The label of each line of a status block, after its header."""
    lines = out.splitlines()
    assert lines[0] == "Zelvo SSH Agent Status", out
    return [line.split("\t", 1)[0].strip() for line in lines[1:]]


def answer_connect(listener):
    """An agent proxy whose tunnels end at once: each CONNECT gets 200, and
    the connection is closed."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                head += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")


class ManPages(unittest.TestCase):
    pages = ["zelvo-agent.1", "zelvo-agent-ctl.1", "zelvo-nc.1"]

    def test_lint_clean(self):
        for page in self.pages:
            with self.subTest(page=page):
                r = subprocess.run(["mandoc", "-Tlint", os.path.join(MAN_DIR, page)], capture_output=True,
                                   text=True, timeout=30)
                # Whether a page that a page refers to is installed, and the
                # state of the machine's mandoc.db, are not the page's faults.
                findings = [line for line in (r.stdout + r.stderr).splitlines()
                            if "referenced manual not found" not in line and "mandoc.db" not in line]
                self.assertEqual(findings, [])

    def test_daemon_options(self):
        rc, out, err = usage([AGENT, "-h"])
        self.assertEqual(rc, 2)
        listed = usage_options(err)
        self.assertIn("aws-credentials-file", listed)
        self.assertEqual(page_options("zelvo-agent.1"), listed)

    def test_control_program_options(self):
        rc, out, err = usage([CTL, "-h"])
        self.assertEqual(rc, 2)
        listed = usage_options(err)
        self.assertEqual(sorted(listed), ["c", "s", "v"])
        self.assertEqual(page_options("zelvo-agent-ctl.1"), listed)

    def test_control_program_commands(self):
        rc, out, err = usage([CTL, "-h"])
        commands = []
        block = out.split("Possible commands are:\n", 1)[1].split("Possible options are:", 1)[0]
        for line in block.splitlines():
            column = line.split("\t", 1)[0].strip()
            if column:  # a line that only carries the description has none
                commands.append(column)
        self.assertEqual(len(commands), 20)
        self.assertEqual(page_tags("zelvo-agent-ctl.1")["COMMANDS"], commands)

    def test_netcat_options(self):
        rc, out, err = usage([NC, "-help"])
        self.assertEqual(rc, 2)
        line = out.splitlines()[0]
        self.assertEqual(line, "usage: zelvo-nc [-x proxyaddr] host port")
        # The usage line leaves the switches out, so each option of the page
        # is put to the program alone: the parser names an unknown one and
        # one that lacks its value; a switch ends the program at once.
        named = {name: bool(arg) for name, arg in re.findall(r"\[-(\w+)(?: (\w+))?\]", line)}
        page = page_options("zelvo-nc.1")
        self.assertLessEqual(named.items(), page.items())
        for name, takes_value in page.items():
            with self.subTest(option=name):
                rc, out, err = usage([NC, "-" + name])
                self.assertNotIn("flag provided but not defined", err)
                self.assertEqual("flag needs an argument" in err, takes_value, err)
        self.assertEqual(page_synopsis("zelvo-nc.1"), "zelvo-nc [-hv] -x proxyaddr host port")

    def test_status_lines(self):
        # Every line status can print: a logged-in agent with a target, a role
        # and an AWS role selected, and an agent without a server.
        work = tempfile.mkdtemp(prefix="man-status-")
        server, agents = None, []
        try:
            server = FakeServer(work)
            agents.append(TestAgent(work, "with-server", server))
            agents.append(TestAgent(work, "no-server"))
            agent = agents[0]
            screen, rc = typed([CTL, "login", "alice"], agent.env, b"alice's password: ", b"alice-password\n")
            self.assertEqual(rc, 0, screen)
            agent.ctl("role", "set", "developers")
            agent.ctl("target", "set", "alice@127.0.0.1:2222")
            os.makedirs(os.path.join(agent.home, ".aws"))
            with open(os.path.join(agent.home, ".aws", "credentials"), "w"):
                pass
            agent.ctl("aws-role", "set", "aws-readonly")
            printed = status_labels(agent.ctl("status"))
            printed += [label for label in status_labels(agents[1].ctl("status")) if label not in printed]
        finally:
            for a in agents:
                stop(a.proc)
            if server:
                stop(server.proc)
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(page_sections("zelvo-agent-ctl.1").items.get("status", []), printed)

    def test_required_options(self):
        # The shortest command line that a SYNOPSIS allows runs, and leaving out
        # any option it writes without brackets is refused. Each program gets
        # arguments with which it ends by itself, and a value for each option
        # its page requires.
        work = tempfile.mkdtemp(prefix="man-required-")
        proxy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            proxy.bind(os.path.join(work, "proxy.sock"))
            proxy.listen(8)
            threading.Thread(target=answer_connect, args=(proxy,), daemon=True).start()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work}
            programs = [
                ("zelvo-agent.1", AGENT, ["true"], {}),
                ("zelvo-agent-ctl.1", CTL, ["setenv"], {}),
                ("zelvo-nc.1", NC, ["127.0.0.1", "22"], {"x": os.path.join(work, "proxy.sock")}),
            ]
            for page, program, arguments, values in programs:
                with self.subTest(page=page):
                    takes_value = page_options(page)
                    required = synopsis_required(page)

                    def run(names):
                        argv = [program]
                        for name in names:
                            argv += ["-" + name] + ([values[name]] if takes_value[name] else [])
                        return subprocess.run(argv + arguments, env=env, capture_output=True, text=True,
                                              timeout=60, stdin=subprocess.DEVNULL)

                    for name in required:
                        self.assertIn(name, takes_value, "the SYNOPSIS names -%s, which the page does not list" % name)
                        self.assertTrue(not takes_value[name] or name in values, "no value here for -" + name)
                    r = run(required)
                    self.assertEqual(r.returncode, 0, "with only %s: %s" % (required, r.stderr))
                    for name in required:
                        r = run([n for n in required if n != name])
                        self.assertNotEqual(r.returncode, 0, "runs without -" + name)
                        self.assertNotEqual(r.stderr, "", "refuses without -%s in silence" % name)
        finally:
            proxy.close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
