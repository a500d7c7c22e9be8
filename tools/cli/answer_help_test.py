#!/usr/bin/env python3
"""Every program in tools/ answers --help with its usage and exit 0, and
refuses an unknown option with one line on standard error and a non-zero
exit, before it does anything else: a bench that took --help for a run
generated models and ran for minutes.

The table is every executable the build makes in tools/ (the file named by
QUILLORY_TOOL_PROGRAMS, one path a line) and every script there meant to be
run: Python files but tests and modules, Node scripts, and files with a #!
line. Each call has a time limit, so a tool that starts its work instead
fails here rather than running on; it runs in a scratch folder of its own.
"""

import os
import signal
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
# Imported by the scripts, never run.
MODULES = {"tools/cli/arguments.py"}
# Far beyond what an answer takes; a tool that starts working is cut off here.
LIMIT_SECONDS = 60


def scripts():
    """Each script of tools/ meant to be run, as the command that runs it."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(ROOT, "tools")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, ROOT)
            if relative in MODULES or name.endswith("_test.py"):
                continue
            if name.endswith(".py"):
                # Debian's Python modules (onnx, numpy) import under it only.
                found.append(["/usr/bin/python3", path])
            elif name.endswith(".mjs"):
                found.append(["node", path])
            elif os.access(path, os.X_OK):
                with open(path, "rb") as f:
                    if f.read(2) == b"#!":
                        found.append([path])
    return found


def programs():
    with open(os.environ["QUILLORY_TOOL_PROGRAMS"], encoding="utf-8") as f:
        return [[line.strip()] for line in f if line.strip()]


class ToolsAnswerHelp(unittest.TestCase):
    def run_tool(self, command, argument, folder):
        # In a session of its own, so whatever it started ends with it.
        with subprocess.Popen(command + [argument], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ, TMPDIR=folder), start_new_session=True) as tool:
            try:
                out, err = tool.communicate(timeout=LIMIT_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(tool.pid, signal.SIGKILL)
                tool.communicate()
                self.fail(f"{argument} did not answer within {LIMIT_SECONDS} s: the tool went to work")
        return subprocess.CompletedProcess(tool.args, tool.returncode, out, err)

    def test_every_tool_answers_help_and_refuses_an_unknown_option(self):
        table = programs() + scripts()
        self.assertGreater(len(table), 30, "the table lost its tools")
        for command in table:
            name = os.path.relpath(command[-1], ROOT) if command[-1].startswith(ROOT) else command[-1]
            with self.subTest(tool=name), tempfile.TemporaryDirectory() as folder:
                helped = self.run_tool(command, "--help", folder)
                self.assertEqual(helped.returncode, 0, helped.stderr)
                self.assertIn("usage", helped.stdout.lower(), helped.stdout)
                refused = self.run_tool(command, "--no-such-option", folder)
                self.assertNotEqual(refused.returncode, 0, refused.stdout)
                lines = refused.stderr.splitlines()
                self.assertEqual(len(lines), 1, refused.stderr)
                self.assertIn("--no-such-option", lines[0])
                # Neither call made anything: no model, no output file.
                self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
