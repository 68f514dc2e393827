#!/usr/bin/python3
"""The Debian package that scripts/package builds, unpacked into a scratch folder.

usage: package_test.py PACKAGE.deb
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEB = sys.argv[1]

FILES = [
    "usr/bin/zelvo-agent",
    "usr/bin/zelvo-agent-ctl",
    "usr/bin/zelvo-nc",
    "usr/lib/systemd/user/zelvo-agent.service",
    "usr/libexec/zelvo-agent/session-environment",
    "usr/share/doc/zelvo-agent/README.md",
    "usr/share/doc/zelvo-agent/changelog.Debian.gz",
    "usr/share/doc/zelvo-agent/copyright",
    "usr/share/man/man1/zelvo-agent-ctl.1.gz",
    "usr/share/man/man1/zelvo-agent.1.gz",
    "usr/share/man/man1/zelvo-nc.1.gz",
    "usr/share/zelvo-agent/profile.sh",
]
PROGRAMS = [f for f in FILES if f.startswith("usr/bin/")]
EXECUTABLES = PROGRAMS + ["usr/libexec/zelvo-agent/session-environment"]


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=60).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvo-package-")
        run("dpkg-deb", "-x", DEB, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_name_and_fields(self):
        self.assertRegex(os.path.basename(DEB), r"^zelvo-agent_12\.1-1_amd64\.deb$")
        self.assertEqual(run("dpkg-deb", "-f", DEB, "Package", "Architecture").splitlines(),
                         ["Package: zelvo-agent", "Architecture: amd64"])
        depends = run("dpkg-deb", "-f", DEB, "Depends")
        # Worked out from the programs' libraries, with versions.
        for library in ("libc6", "libssl3", "libcurl4", "libstdc++6"):
            self.assertRegex(depends, rf"\b{re.escape(library)} \(>= [^)]+\)")

    def test_file_list(self):
        found = []
        for top, _, names in os.walk(self.root):
            found += [os.path.relpath(os.path.join(top, n), self.root) for n in names]
        self.assertEqual(sorted(found), sorted(FILES))
        for f in FILES:
            mode = os.stat(os.path.join(self.root, f)).st_mode & 0o777
            self.assertEqual(mode, 0o755 if f in EXECUTABLES else 0o644, f)

    def test_programs_are_stripped(self):
        for f in PROGRAMS:
            with self.subTest(program=f):
                sections = run("readelf", "-S", "-W", os.path.join(self.root, f))
                self.assertNotIn(".symtab", sections)
                self.assertNotIn(".debug_info", sections)

    def test_programs_are_hardened(self):
        # As Debian builds its own: bound at load time, relocations read-only
        # afterwards, position-independent.
        for f in PROGRAMS:
            with self.subTest(program=f):
                path = os.path.join(self.root, f)
                flags = [line.strip() for line in run("readelf", "-d", "-W", path).splitlines() if "(FLAGS" in line]
                self.assertTrue(any(re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", line)
                                    for line in flags), flags)
                self.assertRegex(run("readelf", "-l", "-W", path), r"\bGNU_RELRO\b")
                self.assertIn("(Position-Independent Executable file)", run("readelf", "-h", path))
        # lintian's hardening tags are information only: shown with --display-info.
        out = subprocess.run(["lintian", "--display-info", "--tag-display-limit", "0", DEB], capture_output=True,
                             text=True, timeout=300).stdout
        self.assertEqual([line for line in out.splitlines() if ": hardening-" in line], [])

    def test_version_from_the_unpacked_tree(self):
        out = subprocess.run([os.path.join(self.root, "usr/bin/zelvo-agent"), "-v"], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[0], "Zelvo SSH Agent")
        self.assertRegex(lines[1], r"^Version 12\.1 \([0-9a-f]{40}\)$")
        self.assertRegex(lines[2], r"^Build date ")

    def test_unit_and_profile_name_the_installed_programs(self):
        with open(os.path.join(self.root, "usr/lib/systemd/user/zelvo-agent.service")) as f:
            unit = f.read()
        self.assertIn(
            "\nExecStart=/usr/bin/zelvo-agent -a %t/zelvo-agent/agent.sock -x %t/zelvo-agent/proxy.sock\n", unit)
        with open(os.path.join(self.root, "usr/share/zelvo-agent/profile.sh")) as f:
            profile = f.read()
        self.assertIn("\n  _zelvo_bin=/usr/bin\n", profile)
        self.assertNotRegex(unit + profile, r"@[A-Z_]+@")

    def test_man_pages_read(self):
        for page in ("zelvo-agent", "zelvo-agent-ctl", "zelvo-nc"):
            with self.subTest(page=page):
                text = run("mandoc", "-Tascii", os.path.join(self.root, f"usr/share/man/man1/{page}.1.gz"))
                self.assertIn(page, re.sub(r".\x08", "", text).splitlines()[0].lower())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
