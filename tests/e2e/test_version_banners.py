#!/usr/bin/env python3
"""Every program of the suite shows the one project version: "<name> <version> ..."."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

# the program and where the build puts it
PROGRAMS = [
    ("tempod", "tempod/tempod"),
    ("varquery", "varquery/varquery"),
    ("privctl", "privctl/privctl"),
    ("quickclock", "quickclock/quickclock"),
    ("oneset", "oneset/oneset"),
    ("keymint", "util/keymint/keymint"),
    ("kernclock", "util/kernclock"),
    ("slewtune", "util/slewtune"),
]


class VersionBanners(unittest.TestCase):
    def test_every_built_program_shows_the_project_version(self):
        version = nsrun.project_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        built = 0
        for name, path in PROGRAMS:
            exe = nsrun.program(path)
            if not os.path.exists(exe):
                continue
            built += 1
            with self.subTest(program=name):
                r = nsrun.run([exe, "--version"], timeout=30,
                              env=dict(os.environ, HOME="/nonexistent"))
                self.assertEqual(r.status, 0, r.stderr)
                self.assertRegex(r.stdout, r"^%s %s \S" % (name, re.escape(version)))
                self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
        self.assertGreater(built, 0)


if __name__ == "__main__":
    unittest.main()
