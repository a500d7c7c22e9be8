#!/usr/bin/env python3
"""The include check on a small tree of its own: what it must refuse, and
what it must let through."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')

LAYERS = '''
[low]
desktop/src/low/
desktop/src/high/registry   # a module kept below its folder
[high]
desktop/src/high/
allow desktop/src/low/known.cpp -> desktop/src/high/top.h
allow desktop/src/low/a.cpp -> desktop/src/high/gone.h
'''

FILES = {
    'desktop/src/low/a.h': '#include "high/registry.h"\n#include <vector>\n#include "generated.h"\n',
    'desktop/src/low/a.cpp': '#include "low/a.h"\n#include "b.h"\n',
    'desktop/src/low/b.h': '',
    'desktop/src/low/up.cpp': '#include "high/top.h"\n',
    'desktop/src/low/known.cpp': '#include "high/top.h"\n',
    'desktop/src/high/registry.h': '',
    'desktop/src/high/top.h': '#include "low/a.h"\n#include "high/registry.h"\n',
    'desktop/src/high/registry.cpp': '#include "high/top.h"\n',
    'desktop/src/stray/x.h': '',
    'desktop/tests/anything_test.cpp': '#include "high/top.h"\n',
}


def run(root, *extra):
    return subprocess.run([sys.executable, SCRIPT, '--root', root, '--layers', os.path.join(root, 'layers.txt'), *extra],
                          capture_output=True, text=True, check=False)


class IncludeLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        with open(os.path.join(self.root, 'layers.txt'), 'w', encoding='utf-8') as f:
            f.write(LAYERS)
        for path, text in FILES.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as f:
                f.write(text)

    def tearDown(self):
        self.tmp.cleanup()

    def test_refuses_back_edges_stale_allowances_and_unplaced_files(self):
        result = run(self.root)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            'desktop/src/stray/x.h: on no layer of the map; add it to layers.txt',
            # A module listed lower than its folder reaches up like any file.
            'desktop/src/high/registry.cpp includes desktop/src/high/top.h: layer "low" reaches up to "high"',
            'desktop/src/low/up.cpp includes desktop/src/high/top.h: layer "low" reaches up to "high"',
            'allow desktop/src/low/a.cpp -> desktop/src/high/gone.h: no such back edge any more; remove the line',
        ])

    def test_passes_once_the_faults_are_mended(self):
        os.remove(os.path.join(self.root, 'desktop/src/stray/x.h'))
        os.remove(os.path.join(self.root, 'desktop/src/low/up.cpp'))
        with open(os.path.join(self.root, 'desktop/src/high/registry.cpp'), 'w', encoding='utf-8') as f:
            f.write('#include "high/registry.h"\n')
        with open(os.path.join(self.root, 'layers.txt'), 'w', encoding='utf-8') as f:
            f.write(LAYERS.replace('allow desktop/src/low/a.cpp -> desktop/src/high/gone.h\n', ''))
        result = run(self.root)
        self.assertEqual((result.returncode, result.stdout), (0, ''), result.stderr)

    def test_counts_units_in_include_loops(self):
        # high/top includes low/a, whose header includes high/registry, whose
        # source includes high/top again; low/b stands apart.
        result = run(self.root, '--cycles')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            '3 units: desktop/src/high/registry desktop/src/high/top desktop/src/low/a',
            '3 units in 1 include loops',
        ])


if __name__ == '__main__':
    unittest.main()
