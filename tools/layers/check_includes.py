#!/usr/bin/env python3
"""Fails when a file of the program or the engine includes a file of a higher
layer than its own.

The layers, lowest first, are listed in layers.txt next to this script; each
file belongs to the longest entry that matches its path. A file may include
files of its own layer and of the layers below it; the back edges that are
known and still to be removed are listed there one by one ("allow A -> B"),
so that no other appears unnoticed. Only quoted includes that
name a file of this tree count: system and third-party headers, and headers
the build generates, are not ours to order.

    check_includes.py [--root DIR] [--layers FILE]   the check (exit 1 on a fault)
    check_includes.py --cycles                       units in include loops

A unit is a header with the sources of the same name (foo.h, foo.cpp); the
loops are counted between units, whatever their layers.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.cpp', '.c')
# Where each tree's quoted includes are looked up, after the including
# file's own folder (the include folders its CMake targets give).
SEARCH_ROOTS = {
    'desktop/': ['desktop/src', 'desktop', 'engine/capi'],
    'engine/': ['engine', 'engine/capi'],
}
SCANNED = ['desktop/src', 'desktop/platform', 'desktop/contracts', 'desktop/voxtrel', 'engine']
# Tests may reach into any layer to drive it.
SKIPPED_FOLDERS = {'tests'}


class Layers:
    def __init__(self, path):
        self.names = []       # lowest first
        self.entries = []     # (pattern, layer index)
        self.allowed = set()  # (file, included file): back edges still to remove
        with open(path, encoding='utf-8') as f:
            for number, raw in enumerate(f, 1):
                line = raw.split('#', 1)[0].strip()
                if not line:
                    continue
                if line.startswith('allow '):
                    parts = line[len('allow '):].split('->')
                    if len(parts) != 2:
                        sys.exit(f'{path}:{number}: "{line}" is not "allow FILE -> FILE"')
                    self.allowed.add((parts[0].strip(), parts[1].strip()))
                elif line.startswith('[') and line.endswith(']'):
                    self.names.append(line[1:-1].strip())
                elif not self.names:
                    sys.exit(f'{path}:{number}: "{line}" stands before the first [layer]')
                else:
                    self.entries.append((line, len(self.names) - 1))
        # The longest entry decides, so a module can sit below its folder.
        self.entries.sort(key=lambda entry: len(entry[0]), reverse=True)

    def of(self, path):
        stem = os.path.splitext(path)[0]
        for pattern, layer in self.entries:
            if pattern.endswith('/') and path.startswith(pattern):
                return layer
            if stem == pattern:
                return layer
        return None


def sources(root):
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if name.endswith(SOURCES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')


def includes(root, path, known):
    roots = next((r for tree, r in SEARCH_ROOTS.items() if path.startswith(tree)), [])
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
        text = f.read()
    for name in INCLUDE.findall(text):
        for base in [os.path.dirname(path)] + roots:
            candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, '/')
            if candidate in known:
                yield candidate
                break


def graph(root):
    files = list(sources(root))
    known = set(files)
    return {path: sorted(set(includes(root, path, known))) for path in files}


def check(root, layers):
    edges = graph(root)
    faults = []
    used = set()
    for path in edges:
        if layers.of(path) is None:
            faults.append(f'{path}: on no layer of the map; add it to layers.txt')
    for path, targets in sorted(edges.items()):
        own = layers.of(path)
        if own is None:
            continue
        for target in targets:
            other = layers.of(target)
            if other is not None and other > own:
                if (path, target) in layers.allowed:
                    used.add((path, target))
                    continue
                faults.append(f'{path} includes {target}: layer "{layers.names[own]}" '
                              f'reaches up to "{layers.names[other]}"')
    # An allowance outlives its back edge only by mistake: it would let the
    # edge come back unnoticed.
    for path, target in sorted(layers.allowed - used):
        faults.append(f'allow {path} -> {target}: no such back edge any more; remove the line')
    return faults


def loops(root):
    """Units that include each other in a loop, as lists of unit names."""
    unit_edges = defaultdict(set)
    for path, targets in graph(root).items():
        unit = os.path.splitext(path)[0]
        unit_edges[unit]
        for target in targets:
            other = os.path.splitext(target)[0]
            if other != unit:
                unit_edges[unit].add(other)
    # Tarjan's strongly connected components, iterative (deep trees).
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(unit_edges):
        if start in index:
            continue
        work = [(start, iter(sorted(unit_edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(unit_edges[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found, key=lambda c: (-len(c), c))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--root', default=os.path.normpath(os.path.join(here, '..', '..')))
    parser.add_argument('--layers', default=os.path.join(here, 'layers.txt'))
    parser.add_argument('--cycles', action='store_true', help='list the units in include loops instead')
    options = parser.parse_args()

    if options.cycles:
        found = loops(options.root)
        for component in found:
            print(f'{len(component)} units: {" ".join(component)}')
        print(f'{sum(len(c) for c in found)} units in {len(found)} include loops')
        return 0

    faults = check(options.root, Layers(options.layers))
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) against the layers of {options.layers}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
