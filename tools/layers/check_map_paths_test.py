#!/usr/bin/env python3
"""The map's path check on a small checkout of its own: which words it takes
for paths, and which of those it finds."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_map_paths.py')

FILES = ['desktop/src/storage/io.h', 'desktop/src/storage/io.cpp', 'desktop/src/utils/push_to_talk.cpp',
         'desktop/src/utils/push_to_talk/linux.cpp', 'engine/capi/tessaro_asr_c.h', 'web/src/a/b.test.ts']

# (text of the map, the words the check must report missing)
CASES = [
    ('`storage/io.h` `storage/io.{h,cpp}` `storage/io` `engine/capi/` `utils/push_to_talk*`', []),
    ('`web/src/**/*.test.ts` `desktop/src/storage/`', []),
    # Not paths: a scope, a placeholder, a call, a build product, a link, prose.
    ('`storage::io::write_atomic` `desktop/src/<module>/` `run(a/b)` `build/tools/x` `quillory://auth/callback` `a or b`', []),
    ('`storage/gone.h` `engine/capi/gone.h` `storage/io.{h,cc}` `utils/nothing*` `storage/io/`', [
        'storage/gone.h', 'engine/capi/gone.h', 'storage/io.{h,cc}', 'utils/nothing*', 'storage/io/']),
]


class MapPaths(unittest.TestCase):
    def test_every_named_path_is_checked_against_the_checkout(self):
        for text, missing in CASES:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                for name in FILES:
                    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                    open(os.path.join(root, name), 'w').close()
                with open(os.path.join(root, 'map.md'), 'w') as f:
                    f.write('| a | b |\n' + text + '\n')
                result = subprocess.run([sys.executable, SCRIPT, '--root', root, 'map.md'],
                                        capture_output=True, text=True, check=False)
                reported = [line.split('`')[1] for line in result.stdout.splitlines() if '`' in line]
                self.assertEqual(reported, missing, result.stdout)
                self.assertEqual(result.returncode, 1 if missing else 0)


if __name__ == '__main__':
    unittest.main()
