#!/usr/bin/env python3
"""Fails when a full-expression of the program that suspends (co_await,
co_yield) also makes a lambda or a braced temporary.

g++ 12 destroys such a temporary twice when its members have destructors
of their own: a closure that captures a shared_ptr, a std::string or a
std::function by value, or an aggregate built in place (`Holder{ptr}`),
gives back its references once too often, whether it stands in the awaited
call, before it or after it in the same expression. Types with constructors
of their own (std::pair, std::function from a named callable) are not
affected. The sound form names the callable or the record first and
awaits with it:

    auto work = [managed] { return pause(*managed); };
    auto paused = co_await run_blocking(runtime, std::move(work));

The check reads the source as tokens, so neither line breaks, comments,
parentheses nor the place of the temporary in the expression hide it, and a
macro of our own used in such an expression counts as a temporary (what it
expands to is not looked at; one that expands to co_await makes the
expression one that suspends). A lambda is refused whatever it captures:
one that captures nothing today is one edit away from the fault. A braced
list is refused unless it is the whole initializer of a declared variable,
which is no temporary; so is `Name(args)` where Name is a record of ours
that declares no constructor (an aggregate built with parentheses).

    check_awaits.py [--root DIR] [PATH...]   exit 1 and one line per fault
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

SCANNED = ['desktop/src', 'desktop/platform']
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.ipp')

SUSPENDING = {'co_await', 'co_yield'}

# Before these, `[` opens a lambda; after any other word it is an index,
# an array bound or part of `operator[]`/`delete[]`.
KEYWORDS_BEFORE_LAMBDA = {
    'return', 'co_return', 'co_await', 'co_yield', 'throw', 'case', 'else', 'do', 'and', 'or', 'not',
}
# After these (and a closing parenthesis), `{` opens a body, not a list.
KEYWORDS_BEFORE_BODY = {
    'else', 'do', 'try', 'mutable', 'noexcept', 'constexpr', 'consteval', 'const', 'override', 'final',
    'volatile', 'namespace', 'extern',
}
TYPE_INTRODUCERS = {'struct', 'class', 'union', 'enum', 'namespace'}

PUNCTUATORS = [
    '<<=', '>>=', '...', '->*', '<=>', '::', '->', '++', '--', '<<', '&&', '||', '==', '!=', '<=', '>=', '+=', '-=',
    '*=', '/=', '%=', '&=', '|=', '^=', '.*', '##',
]
WORD = re.compile(r'[A-Za-z_][A-Za-z_0-9]*')
NUMBER = re.compile(r"\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*")
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(')
DEFINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z_0-9]*)((?:[^\n]*\\\n)*[^\n]*)', re.M)


class Token:
    __slots__ = ('text', 'line')

    def __init__(self, text, line):
        self.text = text
        self.line = line

    def __repr__(self):
        return f'{self.text}@{self.line}'


def block_comment_end(source, i):
    """Where the block comment opening at `i` ends (the end of the text
    when it never closes)."""
    end = source.find('*/', i + 2)
    return len(source) if end < 0 else end + 2


def tokens(source):
    """The tokens of `source`, comments, literals' contents and preprocessor
    lines left out (a literal stands as one `"` or `'` token)."""
    out = []
    i, line, n = 0, 1, len(source)
    at_line_start = True
    while i < n:
        c = source[i]
        if c == '\n':
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        if c == '\\' and i + 1 < n and source[i + 1] == '\n':
            i += 2
            line += 1
            continue
        if source.startswith('/*', i):
            end = block_comment_end(source, i)
            line += source.count('\n', i, end)
            i = end
            continue
        if at_line_start and c == '#':
            # A directive, with its continuation lines and its comments.
            while i < n and source[i] != '\n':
                if source[i] == '\\' and i + 1 < n and source[i + 1] == '\n':
                    line += 1
                    i += 2
                elif source.startswith('/*', i):
                    end = block_comment_end(source, i)
                    line += source.count('\n', i, end)
                    i = end
                else:
                    i += 1
            continue
        at_line_start = False
        if source.startswith('//', i):
            while i < n and source[i] != '\n':
                i += 1
            continue
        raw = RAW_STRING.match(source, i)
        if raw:
            close = ')' + raw.group(1) + '"'
            end = source.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            out.append(Token('"', line))
            line += source.count('\n', i, end)
            i = end
            continue
        if c in '"\'' or (c in 'uUL' and re.match(r'(?:u8|u|U|L)["\']', source[i:i + 3])):
            while source[i] not in '"\'':
                i += 1
            quote = source[i]
            i += 1
            while i < n and source[i] != quote and source[i] != '\n':
                i += 2 if source[i] == '\\' else 1
            i += 1
            out.append(Token(quote, line))
            continue
        if c.isdigit() or (c == '.' and i + 1 < n and source[i + 1].isdigit()):
            out.append(Token('0', line))
            i = NUMBER.match(source, i).end()
            continue
        m = WORD.match(source, i)
        if m:
            out.append(Token(m.group(0), line))
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if source.startswith(p, i):
                out.append(Token(p, line))
                i += len(p)
                break
        else:
            out.append(Token(c, line))
            i += 1
    return out


class Group:
    """A bracketed run of tokens: `(`, `[` or `{`, and its children."""
    __slots__ = ('open', 'line', 'children', 'kind')

    def __init__(self, open_, line):
        self.open = open_
        self.line = line
        self.children = []
        self.kind = None  # `{`: 'body', 'lambda body' or 'list'; `[`: 'lambda', 'attribute' or 'index'

    def __repr__(self):
        return f'{self.open}{self.kind or ""}@{self.line}'


CLOSE = {')': '(', ']': '[', '}': '{'}


def tree(toks):
    root = Group('{', 0)
    root.kind = 'body'
    stack = [root]
    for t in toks:
        if t.text in '([{' and len(t.text) == 1:
            g = Group(t.text, t.line)
            stack[-1].children.append(g)
            stack.append(g)
        elif t.text in CLOSE and len(t.text) == 1:
            # An unbalanced file is not ours to judge here; the compiler is.
            if len(stack) > 1 and stack[-1].open == CLOSE[t.text]:
                stack.pop()
        else:
            stack[-1].children.append(t)
    return root


def is_word(node):
    return isinstance(node, Token) and WORD.fullmatch(node.text) is not None


def is_block(group):
    return group.kind in ('body', 'lambda body')


def text(node):
    return node.text if isinstance(node, Token) else None


def classify(group):
    """Marks every `[` and `{` below `group` as what it opens."""
    children = group.children
    for index, node in enumerate(children):
        if not isinstance(node, Group):
            continue
        before = children[index - 1] if index > 0 else None
        if node.open == '[':
            node.kind = bracket_kind(node, before, group)
        elif node.open == '{':
            node.kind = brace_kind(children, index, group)
            if node.kind == 'body' and lambda_body(children, index):
                node.kind = 'lambda body'
        if node.kind != 'attribute':
            classify(node)


def bracket_kind(node, before, parent):
    if len(node.children) == 1 and isinstance(node.children[0], Group) and node.children[0].open == '[':
        return 'attribute'
    if isinstance(before, Group) and before.kind == 'attribute':
        return 'lambda'
    if before is None:
        return 'lambda'
    if isinstance(before, Group):
        return 'index' if before.open in '([' or before.kind == 'list' else 'lambda'
    t = before.text
    if t in KEYWORDS_BEFORE_LAMBDA:
        return 'lambda'
    if is_word(before) or t in ('0', '"', "'", '>'):
        return 'index'
    return 'lambda'


def brace_kind(children, index, parent):
    before = children[index - 1] if index > 0 else None
    if before is None:
        # A `{` first in a block is a nested block; first in parentheses,
        # brackets or a list it is a list (an argument, an element).
        return 'body' if is_block(parent) else 'list'
    if isinstance(before, Group):
        if before.open == '(':
            return 'body'  # if/for/while/switch/catch, a function or a lambda
        if before.open == '[':
            return 'body' if before.kind == 'lambda' else 'list'
        if before.open == '{':
            return 'body' if is_block(before) and is_block(parent) else 'list'
    t = before.text
    if t in (';', ':') and is_block(parent):
        return 'body'
    if t in KEYWORDS_BEFORE_BODY:
        return 'body'
    if trailing_return_type(children, index) is not None or type_definition(children, index):
        return 'body'
    return 'list'


LAMBDA_SPECIFIERS = {'mutable', 'noexcept', 'constexpr', 'consteval', 'static'}


def lambda_body(children, index):
    """`[...] {`, `[...](...) {`, `[...](...) mutable noexcept -> T {`."""
    j = index - 1
    arrow = trailing_return_type(children, index)
    if arrow is not None:
        j = arrow - 1
    while j >= 0 and (text(children[j]) in LAMBDA_SPECIFIERS or
                      (isinstance(children[j], Group) and children[j].open == '(' and j > 0 and
                       text(children[j - 1]) == 'noexcept')):
        j -= 1
    if j >= 0 and isinstance(children[j], Group) and children[j].open == '(':
        j -= 1
    return j >= 0 and isinstance(children[j], Group) and children[j].kind == 'lambda'


def trailing_return_type(children, index):
    """The place of `->` when the `{` at `index` follows `) -> Type` or
    `] -> Type` (a body); none otherwise. The type may hold template
    arguments, whose commas are no boundary."""
    j = index - 1
    angles = 0
    while j >= 0:
        node = children[j]
        t = text(node)
        if t == '>':
            angles += 1
        elif t == '<':
            angles -= 1
        elif angles > 0:
            pass
        elif t == '->':
            prev = children[j - 1] if j > 0 else None
            if isinstance(prev, Group) and (prev.open == '(' or prev.kind == 'lambda'):
                return j
            return j if is_word(prev) and prev.text in KEYWORDS_BEFORE_BODY | LAMBDA_SPECIFIERS else None
        elif t in (';', ',', '=', 'return', 'co_return', 'co_await', 'co_yield'):
            return None
        elif isinstance(node, Group) and node.open == '{':
            return None
        j -= 1
    return None


def type_definition(children, index):
    """`struct Name {`, `class Name final : public Base {`, `enum class Name : int {`,
    `namespace a::b {`; not `struct stat info {}`, a variable."""
    return record_head(children, index) is not None


def record_head(children, index):
    """(introducer, name) of the record, enumeration or namespace whose body
    the `{` at `index` opens; none when it opens none."""
    j = index - 1
    while j >= 0:
        node = children[j]
        if isinstance(node, Group) and node.kind != 'attribute':
            return None
        if isinstance(node, Token):
            if node.text in TYPE_INTRODUCERS:
                break
            if not (is_word(node) or node.text in ('::', ':', ',', '<', '>', '0', '*', '&')):
                return None
        j -= 1
    else:
        return None
    introducer = children[j].text
    if introducer in ('class', 'struct') and j > 0 and text(children[j - 1]) == 'enum':
        introducer = 'enum'
    rest = [n for n in children[j + 1:index] if not (isinstance(n, Group) and n.kind == 'attribute')]
    if introducer in ('namespace', 'enum'):
        return introducer, None
    k = 0
    name = None
    if k < len(rest) and is_word(rest[k]) and rest[k].text not in ('final',):
        name = rest[k].text
        k += 1
        while k + 1 < len(rest) and text(rest[k]) == '::' and is_word(rest[k + 1]):
            name = rest[k + 1].text
            k += 2
        if k < len(rest) and text(rest[k]) == '<':
            depth = 0
            while k < len(rest):
                depth += {'<': 1, '>': -1}.get(text(rest[k]), 0)
                k += 1
                if depth == 0:
                    break
    if k < len(rest) and text(rest[k]) == 'final':
        k += 1
    if k < len(rest) and text(rest[k]) != ':':
        return None
    return introducer, name


def statements(block):
    """The statements of a block (or a lambda's body): runs of its children
    between `;` and the bodies of compound statements."""
    run = []
    for node in block.children:
        if isinstance(node, Token) and node.text == ';':
            yield run
            run = []
        elif isinstance(node, Group) and node.open == '{' and node.kind == 'body':
            yield run
            run = []
        else:
            run.append(node)
    yield run


def own_level(nodes):
    """Everything of an expression but the insides of the bodies it holds
    (lambdas' bodies have full-expressions of their own)."""
    for node in nodes:
        yield node
        if isinstance(node, Group) and node.kind not in ('body', 'lambda body'):
            yield from own_level(node.children)


def bodies(nodes):
    """The bodies inside an expression or a block, outermost first."""
    for node in nodes:
        if isinstance(node, Group):
            if node.kind in ('body', 'lambda body'):
                yield node
            else:
                yield from bodies(node.children)


def whole_initializers(statement):
    """The lists that initialize a declared variable or parameter whole:
    `Type name{...}`, `Type name = {...}`, `Type name = Type{...}` is not one
    (that is a temporary, elided or not)."""
    kept = set()
    for index, node in enumerate(statement):
        if not (isinstance(node, Group) and node.open == '{' and node.kind == 'list'):
            continue
        before = statement[index - 1] if index > 0 else None
        if is_word(before) and index > 1:
            earlier = statement[index - 2]
            if is_word(earlier) or text(earlier) in ('>', '&', '*', '&&') or \
                    (isinstance(earlier, Group) and earlier.kind == 'attribute'):
                kept.add(id(node))
        elif text(before) == '=' and index > 1 and is_word(statement[index - 2]):
            kept.add(id(node))
    return kept


def records_without_constructors(root):
    """The names of the classes defined under `root` that declare no
    constructor: aggregates, so `Name(args)` builds one in place as
    `Name{args}` does."""
    names = set()
    pending = [root]
    while pending:
        group = pending.pop()
        children = group.children
        for index, node in enumerate(children):
            if not isinstance(node, Group):
                continue
            pending.append(node)
            if node.open != '{' or node.kind != 'body' or not type_definition(children, index):
                continue
            name = record_name(children, index)
            if not name:
                continue
            declares = any(is_word(child) and child.text == name and isinstance(nxt, Group) and nxt.open == '('
                           for child, nxt in zip(node.children, node.children[1:]))
            if not declares:
                names.add(name)
    return names


def record_name(children, index):
    """The name of the record whose body the `{` at `index` opens; none for
    an enumeration, a namespace or an unnamed record."""
    head = record_head(children, index)
    return head[1] if head and head[0] in ('struct', 'class', 'union') else None


def parsed(source):
    root = tree(tokens(source))
    classify(root)
    return root


def aggregate_builds(level, aggregates):
    """`Name(args)` for an aggregate `Name`, not a member's call."""
    for index, node in enumerate(level):
        if not (is_word(node) and node.text in aggregates) or index + 1 >= len(level):
            continue
        after = level[index + 1]
        before = level[index - 1] if index > 0 else None
        if isinstance(after, Group) and after.open == '(' and after.children and text(before) not in ('.', '->'):
            yield node


def faults(root, macros, aggregates, suspending=SUSPENDING):
    found = []
    pending = [root]
    while pending:
        block = pending.pop()
        pending.extend(n for n in block.children if isinstance(n, Group) and n.open == '{' and n.kind == 'body')
        for statement in statements(block):
            pending.extend(bodies(statement))
            level = list(own_level(statement))
            suspends = [n for n in level if isinstance(n, Token) and n.text in suspending]
            if not suspends:
                continue
            whole = whole_initializers(statement)
            for node in level:
                if isinstance(node, Group) and node.kind == 'lambda':
                    found.append((node.line, 'a lambda in an expression that suspends'))
                elif isinstance(node, Group) and node.kind == 'list' and id(node) not in whole:
                    found.append((node.line, 'a braced temporary in an expression that suspends'))
                elif isinstance(node, Token) and node.text in macros and node.text not in suspending:
                    found.append((node.line, f'the macro {node.text} in an expression that suspends'))
            for node in aggregate_builds(level, aggregates):
                found.append((node.line, f'a {node.text} built in an expression that suspends'))
    return sorted(set(found))


def sources(root, paths):
    if paths:
        for path in paths:
            yield os.path.relpath(os.path.join(root, path), root).replace(os.sep, '/')
        return
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')


def main(argv=None):
    parser = ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    parser.add_argument('paths', nargs='*')
    args = parser.parse_args(argv)
    files = list(sources(args.root, args.paths))
    texts = {}
    for path in files:
        with open(os.path.join(args.root, path), encoding='utf-8') as f:
            texts[path] = f.read()
    macros = set()
    aggregates = set()
    trees = {}
    suspending = set(SUSPENDING)
    for path, text_ in texts.items():
        for name, body in DEFINE.findall(text_):
            macros.add(name)
            if re.search(r'\bco_(await|yield)\b', body):
                suspending.add(name)
        trees[path] = parsed(text_)
        aggregates.update(records_without_constructors(trees[path]))
    count = 0
    for path in files:
        for line, what in faults(trees[path], macros, aggregates, suspending):
            print(f'{path}:{line}: {what}: name it first, then await')
            count += 1
    if count:
        print(f'{count} fault(s): g++ 12 destroys such temporaries twice', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
