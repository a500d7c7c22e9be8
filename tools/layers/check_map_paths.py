#!/usr/bin/env python3
"""Fails when a path named in the map of the code no longer exists.

A reader follows `docs/architecture.md` and the README to a file; a path they
name that was moved or deleted sends that reader to nothing. Every
backticked word that looks like a path is checked against the checkout:
words starting with a top-level folder are taken from the checkout's root,
the others (the map's short form) from `desktop/src/`. A word may be a file
(with or without its `.h`/`.cpp`), a folder, a glob (`utils/push_to_talk*`)
or a brace pair (`io.{h,cpp}`). Words that are not paths (names with `::`,
placeholders like `<module>`, build products under `build/`) are skipped.

usage: check_map_paths.py [--root DIR] [FILE...]
"""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

TOP_LEVEL = ("desktop/", "engine/", "web/", "tools/", "scripts/", "docs/", "cmake/", ".ci/")
DEFAULT_DOCUMENTS = ("docs/architecture.md", "README.md", "docs/measured.md")
BACKTICKED = re.compile(r"`([^`\n]+)`")
# What a word may hold to be taken for a path: no spaces, calls, scopes,
# placeholders or shell variables.
NOT_A_PATH = re.compile(r"[\s():<>$=;'\"]|::")


def expand_braces(word):
    match = re.search(r"\{([^{}]*)\}", word)
    if not match:
        return [word]
    head, tail = word[: match.start()], word[match.end():]
    out = []
    for choice in match.group(1).split(","):
        out.extend(expand_braces(head + choice + tail))
    return out


def path_words(text):
    for match in BACKTICKED.finditer(text):
        word = match.group(1).strip()
        if "/" not in word or NOT_A_PATH.search(word):
            continue
        if word.startswith(("build/", "build-", "/", "http", "~")) or "://" in word:
            continue
        yield word, text.count("\n", 0, match.start()) + 1


def exists(root, word):
    base = root if word.startswith(TOP_LEVEL) else os.path.join(root, "desktop", "src")
    for candidate in expand_braces(word):
        path = os.path.join(base, candidate)
        if any(c in candidate for c in "*?["):
            if glob.glob(path, recursive=True):
                continue
            return False
        if os.path.exists(path):
            continue
        # The map's short form names a module without its extension.
        if not any(os.path.exists(path + ext) for ext in (".h", ".cpp", ".ts", ".tsx")):
            return False
    return True


def check(root, documents):
    missing = []
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as f:
            text = f.read()
        for word, line in path_words(text):
            if not exists(root, word):
                missing.append(f"{document}:{line}: `{word}` names nothing in the checkout")
    return missing


def main():
    parser = ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("documents", nargs="*", default=list(DEFAULT_DOCUMENTS))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    missing = check(root, args.documents)
    for line in missing:
        print(line)
    if missing:
        print(f"{len(missing)} path(s) in the map name nothing; correct the map or restore the file")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
