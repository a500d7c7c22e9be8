#!/usr/bin/env python3
"""The include check on a small tree of its own, built with CMake and Ninja
as the project is: what it must refuse, whatever the spelling of the
include or with no include at all, and what it must let through."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')
CMAKE = os.environ.get('CMAKE') or shutil.which('cmake') or 'cmake'
NINJA = os.environ.get('CMAKE_MAKE_PROGRAM') or shutil.which('ninja') or 'ninja'

LAYERS = '''
[low]
desktop/src/low/
desktop/src/high/registry   # a module kept below its folder
[high]
desktop/src/high/
allow desktop/src/low/known.cpp -> desktop/src/high/top.h
allow desktop/src/low/a.cpp -> desktop/src/high/gone.h
'''

# One library a folder, as the project's: the low folder's sources are
# compiled in unity batches of four (fragment.cpp, handwritten.cpp,
# known.cpp and macro.cpp are one), the high folder's one by one; a.h also
# reads a header the build generates, and unbuilt.cpp is compiled by
# nothing.
BUILD = '''
cmake_minimum_required(VERSION 3.20)
project(fixture CXX)
file(WRITE ${CMAKE_BINARY_DIR}/generated/generated.h "")
foreach(folder low high)
    file(GLOB sources desktop/src/${folder}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "unbuilt[.]cpp$")
    add_library(fixture_${folder} OBJECT ${sources})
    target_include_directories(fixture_${folder} PRIVATE desktop/src ${CMAKE_BINARY_DIR}/generated)
endforeach()
set_target_properties(fixture_low PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
add_library(fixture_tests OBJECT desktop/tests/anything_test.cpp)
target_include_directories(fixture_tests PRIVATE desktop/src ${CMAKE_BINARY_DIR}/generated)
'''

FILES = {
    'desktop/src/low/a.h': '#pragma once\n#include "high/registry.h"\n#include <vector>\n#include "generated.h"\n',
    'desktop/src/low/a.cpp': '#include "low/a.h"\n#include "b.h"\n',
    'desktop/src/low/b.h': '#pragma once\n',
    'desktop/src/low/up.cpp': '#include "high/top.h"\n',
    'desktop/src/low/known.cpp': '#include "high/top.h"\n',
    'desktop/src/high/registry.h': '#pragma once\n',
    'desktop/src/high/top.h': '#pragma once\n#include "low/a.h"\n#include "high/registry.h"\n',
    'desktop/src/high/registry.cpp': '#include "high/top.h"\n',
    'desktop/src/high/top.cpp': '#include "high/top.h"\nint top_value() { return 1; }\n',
    'desktop/src/stray/x.h': '',
    'desktop/tests/anything_test.cpp': '#include "high/top.h"\n',
    # Spellings of the same back edge: each is what the compiler reads.
    'desktop/src/low/dots.cpp': '#include "../high/top.h"\n',
    'desktop/src/low/spaced.cpp': '#  include "high/top.h"\n',
    'desktop/src/low/angle.cpp': '#include <high/top.h>\n',
    'desktop/src/low/macro.cpp': '#define TOP_HEADER "high/top.h"\n#include TOP_HEADER\n',
    'desktop/src/low/comment.cpp': '/* the top */ #include "high/top.h"\n',
    'desktop/src/low/fragment.cpp': '#include "low/part.inc"\n',
    'desktop/src/low/part.inc': '#include "high/top.h"\n',
    # No include at all: a declaration written by hand, seen in the objects.
    'desktop/src/low/handwritten.cpp': 'int top_value();\nint low_value() { return top_value(); }\n',
    # What the compiler does not read does not count.
    'desktop/src/low/quiet.cpp': '// #include "high/top.h"\n#if 0\n#include "high/top.h"\n#endif\n',
    'desktop/src/low/unbuilt.cpp': '#include "high/top.h"\n',
}


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w', encoding='utf-8') as f:
        f.write(text)


class IncludeLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.build = os.path.join(self.root, 'build')
        write(self.root, 'layers.txt', LAYERS)
        write(self.root, 'CMakeLists.txt', BUILD)
        for path, text in FILES.items():
            write(self.root, path, text)

    def tearDown(self):
        self.tmp.cleanup()

    def built(self):
        for command in ([CMAKE, '-S', self.root, '-B', self.build, '-G', 'Ninja', f'-DCMAKE_MAKE_PROGRAM={NINJA}',
                         '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON'],
                        [CMAKE, '--build', self.build]):
            result = subprocess.run(command, capture_output=True, text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def run_check(self, *extra):
        self.built()
        return subprocess.run([sys.executable, SCRIPT, '--root', self.root, '--layers',
                               os.path.join(self.root, 'layers.txt'), '--build', self.build, *extra],
                              capture_output=True, text=True, check=False)

    def test_refuses_back_edges_however_spelt_stale_allowances_and_unplaced_files(self):
        result = self.run_check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        up = 'desktop/src/high/top.h: layer "low" reaches up to "high"'
        self.assertEqual(result.stdout.splitlines(), [
            'desktop/src/stray/x.h: on no layer of the map; add it to layers.txt',
            # A module listed lower than its folder reaches up like any file.
            'desktop/src/high/registry.cpp includes ' + up,
            'desktop/src/low/angle.cpp includes ' + up,
            'desktop/src/low/comment.cpp includes ' + up,
            'desktop/src/low/dots.cpp includes ' + up,
            'desktop/src/low/macro.cpp includes ' + up,
            'desktop/src/low/part.inc includes ' + up,
            'desktop/src/low/spaced.cpp includes ' + up,
            'desktop/src/low/up.cpp includes ' + up,
            'allow desktop/src/low/a.cpp -> desktop/src/high/gone.h: no such back edge any more; remove the line',
            'one of desktop/src/low/fragment.cpp, desktop/src/low/handwritten.cpp, desktop/src/low/known.cpp, '
            'desktop/src/low/macro.cpp uses top_value(), which only layer "high" defines (desktop/src/high/top.cpp): '
            'a declaration written by hand reaches up',
        ])

    def test_passes_once_the_faults_are_mended(self):
        for path in ['stray/x.h', 'low/up.cpp', 'low/dots.cpp', 'low/spaced.cpp', 'low/angle.cpp', 'low/macro.cpp',
                     'low/comment.cpp', 'low/handwritten.cpp']:
            os.remove(os.path.join(self.root, 'desktop/src', path))
        write(self.root, 'desktop/src/low/part.inc', '#include "low/b.h"\n')
        write(self.root, 'desktop/src/high/registry.cpp', '#include "high/registry.h"\n')
        write(self.root, 'layers.txt', LAYERS.replace('allow desktop/src/low/a.cpp -> desktop/src/high/gone.h\n', ''))
        result = self.run_check()
        self.assertEqual((result.returncode, result.stdout), (0, ''), result.stderr)

    def test_counts_units_in_include_loops(self):
        # high/top includes low/a, whose header includes high/registry, whose
        # source includes high/top again; low/b stands apart.
        result = self.run_check('--cycles')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            '3 units: desktop/src/high/registry desktop/src/high/top desktop/src/low/a',
            '3 units in 1 include loops',
        ])

    def test_needs_a_built_ninja_build(self):
        result = subprocess.run([sys.executable, SCRIPT, '--root', self.root, '--build', self.root],
                                capture_output=True, text=True, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('no compile database', result.stderr)


if __name__ == '__main__':
    unittest.main()
