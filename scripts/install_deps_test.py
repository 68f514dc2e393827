#!/usr/bin/python3
"""scripts/install-deps with a stand-in apt-get on PATH: quiet when nothing is
missing, one line when it installs, apt's output only when a step fails.

usage: install_deps_test.py
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install-deps")
ABSENT = "zelvo-absent-package"

# Records its calls; prints what apt would; fails at the step named by FAIL_AT.
APT_GET = r"""#!/bin/sh
echo "$*" >> "$CALLS"
step=update
case " $* " in *" -s "*) step=simulate ;; *" install "*) step=install ;; esac
echo "apt noise during $step"
if [ "$step" = simulate ]; then
  printf 'Inst %s (1 Debian:12/stable [all])\n' dep-one dep-two "$ABSENT"
fi
[ "$step" = "${FAIL_AT:-}" ] && { echo "E: $step broke" >&2; exit 100; }
exit 0
"""


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelvo-install-deps-test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name, text in (("apt-get", APT_GET), ("sudo", '#!/bin/sh\nexec "$@"\n')):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.calls = os.path.join(self.dir, "calls")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], CALLS=self.calls, ABSENT=ABSENT,
                        TMPDIR=self.tmp)

    def run_script(self, *args, fail_at=""):
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60,
                              env=dict(self.env, FAIL_AT=fail_at))

    def apt_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_nothing_missing_is_silent(self):
        out = self.run_script("bash")
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
        self.assertEqual(self.apt_calls(), [])

    def test_installing_says_one_line_and_keeps_apt_quiet(self):
        out = self.run_script(ABSENT)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "")
        self.assertRegex(out.stderr, rf"^scripts/install-deps: installing (\S+ )*{ABSENT}, 3 packages with "
                         r"dependencies\n$")
        calls = self.apt_calls()
        self.assertEqual(len(calls), 3, calls)
        self.assertRegex(calls[0], r"\bupdate$")
        self.assertRegex(calls[1], rf"\binstall -s .*\b{ABSENT}$")
        self.assertRegex(calls[2], rf"\binstall -y .*\b{ABSENT}$")
        self.assertEqual(os.listdir(self.tmp), [], "the log is removed after a success")

    def test_a_failing_step_prints_the_log(self):
        for step, last_call in (("update", "update"), ("simulate", "-s"), ("install", "install -y")):
            with self.subTest(step=step):
                os.path.exists(self.calls) and os.unlink(self.calls)
                out = self.run_script(ABSENT, fail_at=step)
                self.assertEqual(out.returncode, 1)
                self.assertIn(f"failed; the log, kept in {self.tmp}/", out.stderr)
                self.assertIn(f"apt noise during {step}\n", out.stderr)
                self.assertTrue(out.stderr.endswith(f"E: {step} broke\n"), out.stderr)
                self.assertIn(last_call, self.apt_calls()[-1])
                self.assertEqual(out.stderr.count("apt noise during update"), 1)


if __name__ == "__main__":
    unittest.main()
