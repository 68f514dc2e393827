#!/usr/bin/python3
"""Holds the man pages to mandoc's lint and to the programs' own usage output.

usage: man_test.py MAN_DIR ZELVO_AGENT ZELVO_AGENT_CTL ZELVO_NC

Each page's option list (the tags beginning with a dash in DESCRIPTION) must
name exactly the options the program's usage lists, each with an argument
exactly when the usage gives the option a value; the control program's
COMMANDS list must be its usage's command column, line for line.
"""
import html.parser
import os
import re
import subprocess
import sys
import unittest

MAN_DIR, AGENT, CTL, NC = sys.argv[1:5]


class Sections(html.parser.HTMLParser):
    """The text of every <dt> of mandoc's HTML, by the section it stands in."""

    def __init__(self):
        super().__init__()
        self.tags = {}
        self.section = None
        self.text = None
        self.in_h1 = False

    def handle_starttag(self, tag, attrs):
        if tag == "h1":
            self.in_h1, self.section = True, ""
        elif tag == "dt":
            self.text = ""

    def handle_endtag(self, tag):
        if tag == "h1":
            self.in_h1 = False
        elif tag == "dt" and self.text is not None:
            self.tags.setdefault(self.section, []).append(" ".join(self.text.split()))
            self.text = None

    def handle_data(self, data):
        if self.in_h1:
            self.section += data
        elif self.text is not None:
            self.text += data


def page_tags(page):
    out = subprocess.run(["mandoc", "-Thtml", os.path.join(MAN_DIR, page)], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    parser = Sections()
    parser.feed(out)
    return parser.tags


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
        synopsis = subprocess.run(["mandoc", "-Tascii", "-Owidth=200", os.path.join(MAN_DIR, "zelvo-nc.1")],
                                  capture_output=True, text=True, check=True, timeout=30).stdout
        self.assertIn("zelvo-nc [-hv] [-x proxyaddr] host port", re.sub(r".\x08", "", synopsis))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
