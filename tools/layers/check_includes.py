#!/usr/bin/env python3
"""Fails when a file of the program or the engine includes a file of a higher
layer than its own.

The layers, lowest first, are listed in layers.txt next to this script; each
file belongs to the longest entry that matches its path. A file may include
files of its own layer and of the layers below it; the back edges that are
known and still to be removed are listed there one by one ("allow A -> B"),
so that no other appears unnoticed.

What counts is what the compiler reads, not how an include is spelt: the
check asks the build which translation units read each file (the
dependency files the compiler writes with -MD, kept in ninja's log), then
preprocesses each file of the tree on its own with the flags of one of
those units and takes its include tree from the preprocessor (-H). An
angle-bracket include of a project header, an include through a macro, a
directive after a comment, an include inside a .inc file all show there as
they are compiled. Only files of this tree count: system and third-party
headers, and headers the build generates, are not ours to order. A file no
unit of the build reads is not compiled, and includes nothing.

A declaration written by hand instead of an include shows in no include
tree: the check also reads the symbols of the objects the build made (nm).
An object that uses a function or variable which only objects of a higher
layer define reaches up as an include would. An object of several files
(a unity batch) counts as the highest layer of its files, and a symbol's
definer as the lowest of its files, so only what must be a back edge is
reported: the program's libraries batch files of one folder at a time, so
the platform layers and the engine are checked this way in full, the
layers inside desktop/src where a batch holds one layer only.

    check_includes.py --build DIR [--root DIR] [--layers FILE]   the check (exit 1 on a fault)
    check_includes.py --build DIR --cycles                       units in include loops

The build folder must be a Ninja build of the tree, built (the include_layers
test runs once the build is done). A unit is a header with the sources of the
same name (foo.h, foo.cpp); the loops are counted between units, whatever
their layers.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

SOURCES = ('.h', '.hpp', '.cpp', '.c', '.inc')
# Fragments included into a file, never compiled on their own: their
# includes show in the trees of the files that include them.
FRAGMENTS = ('.inc',)
HEADERS = ('.h', '.hpp')
SCANNED = ['desktop/src', 'desktop/platform', 'desktop/contracts', 'desktop/voxtrel', 'engine']
# Tests may reach into any layer to drive it.
SKIPPED_FOLDERS = {'tests'}
# What a compile command carries that preprocessing one file must not.
DROPPED_WITH_VALUE = {'-o', '-MF', '-MT', '-MQ'}
DROPPED = {'-c', '-MD', '-MMD'}
DEPTH_LINE = re.compile(r'^(\.+) (.+)$')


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


class Build:
    """What the build compiled: each object's command, and the files each
    object's compilation read."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        database = os.path.join(self.folder, 'compile_commands.json')
        if not os.path.isfile(database):
            sys.exit(f'{database}: no compile database (configure with CMAKE_EXPORT_COMPILE_COMMANDS, build first)')
        self.commands = {}  # object (absolute) -> (directory, arguments)
        with open(database, encoding='utf-8') as f:
            for entry in json.load(f):
                arguments = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
                directory = entry['directory']
                output = entry.get('output') or arguments[arguments.index('-o') + 1]
                compiled = [a for a in arguments if a != entry['file']]
                self.commands[os.path.normpath(os.path.join(directory, output))] = (directory, compiled)
        self.readers = defaultdict(list)  # file read (absolute) -> objects whose compilation read it
        self.read = {}  # object (absolute) -> the files its compilation read
        for obj, files in self.dependencies():
            self.read[obj] = files
            for path in files:
                self.readers[path].append(obj)

    def dependencies(self):
        ninja = self.ninja()
        result = subprocess.run([ninja, '-C', self.folder, '-t', 'deps'], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            sys.exit(f'{ninja} -t deps in {self.folder} failed: {result.stderr.strip()}')
        obj, files = None, []
        for line in result.stdout.splitlines():
            if not line.strip():
                continue
            if not line.startswith(' '):
                if obj:
                    yield obj, files
                obj = os.path.normpath(os.path.join(self.folder, line.split(': #deps', 1)[0]))
                files = []
            else:
                files.append(os.path.normpath(os.path.join(self.folder, line.strip())))
        if obj:
            yield obj, files

    def ninja(self):
        cache = os.path.join(self.folder, 'CMakeCache.txt')
        if os.path.isfile(cache):
            with open(cache, encoding='utf-8', errors='replace') as f:
                for line in f:
                    if line.startswith('CMAKE_MAKE_PROGRAM:'):
                        program = line.split('=', 1)[1].strip()
                        if os.path.basename(program).startswith('ninja'):
                            return program
                        sys.exit(f'{self.folder} is not a Ninja build ({program}): its dependencies cannot be read')
        return 'ninja'

    def command_for(self, path):
        """The command of the first object whose compilation read `path`."""
        for obj in sorted(self.readers.get(path, [])):
            if obj in self.commands:
                return self.commands[obj]
        return None


def preprocess_arguments(arguments, path):
    """A compile command (without its compiled file) turned into
    preprocessing `path` alone, printing its include tree. Warnings are
    not what this looks at (a header preprocessed as the main file warns of
    its own "#pragma once")."""
    kept, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in DROPPED_WITH_VALUE:
            skip = True
            continue
        if argument in DROPPED or argument.startswith(('-MF', '-MT', '-MQ', '-Werror')):
            continue
        kept.append(argument)
    language = ['-x', 'c'] if path.endswith('.c') else ['-x', 'c++']
    return kept + ['-w', '-E', '-H', '-fdirectives-only', '-o', os.devnull] + language + [path]


class Tree:
    """What preprocessing one file on its own showed."""

    def __init__(self, edges, first=None, fault=None):
        self.edges = edges  # (including file, included file), files of the tree only
        self.first = first  # the first file it includes, whatever its tree
        self.fault = fault


def include_tree(root, build, path):
    """The include tree of `path` preprocessed on its own with the flags of
    a unit of the build that reads it; None when no unit reads it."""
    absolute = os.path.join(root, path)
    command = build.command_for(os.path.normpath(absolute))
    if command is None:
        return None
    directory, arguments = command
    result = subprocess.run(preprocess_arguments(arguments, absolute), cwd=directory, capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        return Tree(set(), fault=f'{path}: does not preprocess on its own with the flags of its build: ' +
                    (result.stderr.strip().splitlines() or ['?'])[-1])
    edges, first = set(), None
    stack = [path]
    for line in result.stderr.splitlines():
        match = DEPTH_LINE.match(line)
        if not match:
            continue
        depth, name = len(match.group(1)), match.group(2)
        full = os.path.normpath(os.path.join(directory, name))
        relative = os.path.relpath(full, root).replace(os.sep, '/')
        if first is None:
            first = relative
        del stack[depth:]
        stack.append(relative)
        edges.add((stack[depth - 1], relative))
    return Tree(edges, first)


def graph(root, build):
    """Each file of the tree with the files of the tree it includes; the
    faults of files that could not be read.

    A header's own includes hide where something before it already read
    them (include guards, #pragma once), so each file is read on its own:
    every source, then every header that no source reads first of all (a
    header a source includes first shows its whole tree there)."""
    files = list(sources(root))
    known = set(files)
    edges = {path: set() for path in files}
    faults = []
    workers = max(1, min(4, os.cpu_count() or 1))

    def take(trees):
        seen_whole = set()
        for tree in trees:
            if tree is None:
                continue
            if tree.fault:
                faults.append(tree.fault)
            seen_whole.add(tree.first)
            for parent, child in tree.edges:
                if parent in known and child in known and parent != child:
                    edges[parent].add(child)
        return seen_whole

    units = [path for path in files if not path.endswith(HEADERS + FRAGMENTS)]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        seen_whole = take(pool.map(lambda path: include_tree(root, build, path), units))
        headers = [path for path in files if path.endswith(HEADERS) and path not in seen_whole]
        take(pool.map(lambda path: include_tree(root, build, path), headers))
    return {path: sorted(targets) for path, targets in edges.items()}, faults


def symbols(obj):
    """The symbols an object defines (strongly) and those it uses."""
    result = subprocess.run(['nm', '-gP', obj], capture_output=True, text=True, check=False)
    defined, used = set(), set()
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == 'U':
            used.add(name)
        elif kind in 'TDBR':
            defined.add(name)
    return defined, used


def demangle(names):
    result = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True, check=False)
    lines = result.stdout.splitlines()
    return lines if len(lines) == len(names) else list(names)


def symbol_faults(root, layers, build):
    """Objects that use what only a higher layer defines."""
    known = set(sources(root))
    members = {}  # object -> the files of the tree it compiles (sources, not headers)
    for obj, files in build.read.items():
        if obj not in build.commands or not os.path.isfile(obj):
            continue
        compiled = [os.path.relpath(f, root).replace(os.sep, '/') for f in files
                    if f.endswith(('.cpp', '.c', '.cxx'))]
        compiled = [f for f in compiled if f in known]
        placed = [layers.of(f) for f in compiled]
        if compiled and None not in placed:
            members[obj] = (sorted(compiled), min(placed), max(placed))
    with ThreadPoolExecutor(max_workers=max(1, min(4, os.cpu_count() or 1))) as pool:
        tables = dict(zip(members, pool.map(symbols, list(members))))
    lowest_definer = {}  # symbol -> (layer, files) of the lowest object that defines it
    for obj, (files, low, _) in members.items():
        for name in tables[obj][0]:
            if name not in lowest_definer or low < lowest_definer[name][0]:
                lowest_definer[name] = (low, files)
    found = []
    for obj, (files, _, high) in sorted(members.items(), key=lambda item: item[1][0]):
        for name in sorted(tables[obj][1]):
            definer = lowest_definer.get(name)
            if definer and definer[0] > high and name not in tables[obj][0]:
                found.append((files, name, definer))
    faults = []
    for (files, name, (layer, definers)), readable in zip(found, demangle([f[1] for f in found])):
        user = files[0] if len(files) == 1 else 'one of ' + ', '.join(files)
        faults.append(f'{user} uses {readable}, which only layer "{layers.names[layer]}" defines '
                      f'({", ".join(definers)}): a declaration written by hand reaches up')
    return faults


def check(root, layers, build):
    edges, faults = graph(root, build)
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
    return faults + symbol_faults(root, layers, build)


def loops(root, build):
    """Units that include each other in a loop, as lists of unit names."""
    unit_edges = defaultdict(set)
    for path, targets in graph(root, build)[0].items():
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
    parser = ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--root', default=os.path.normpath(os.path.join(here, '..', '..')))
    parser.add_argument('--layers', default=os.path.join(here, 'layers.txt'))
    parser.add_argument('--build', required=True, help='the built Ninja build folder of the tree')
    parser.add_argument('--cycles', action='store_true', help='list the units in include loops instead')
    options = parser.parse_args()
    root = os.path.abspath(options.root)
    build = Build(options.build)

    if options.cycles:
        found = loops(root, build)
        for component in found:
            print(f'{len(component)} units: {" ".join(component)}')
        print(f'{sum(len(c) for c in found)} units in {len(found)} include loops')
        return 0

    faults = check(root, Layers(options.layers), build)
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) against the layers of {options.layers}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
