#!/usr/bin/env python3
"""The await check on snippets of its own: every spelling of a temporary it
must refuse, and the named forms it must let through."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

# The check runs in this process: a few dozen interpreters started one after
# another are most of the suite's time on a busy machine of two cores.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_awaits

HEADER = '''
struct Holder { std::shared_ptr<int> p; };
struct Made { explicit Made(std::shared_ptr<int> q) : p(std::move(q)) {} std::shared_ptr<int> p; };
#define ON_POOL(x) run_blocking(pool, [x] { return *x; })
#define AWAIT co_await
'''

# Each body is the inside of `asio::awaitable<void> f() { ... }`.
REFUSED = {
    'a lambda argument': 'auto r = co_await run_blocking(pool, [managed] { return pause(*managed); });',
    'a lambda after a line break and a comment':
        'co_return flatten(co_await // the pool\n    run_blocking(pool,\n  [managed]\n { return 1; }));',
    'a lambda capturing by reference': 'co_await park_until(state, [&] { return ready; });',
    'a lambda capturing nothing': 'auto saved = co_await run_blocking(pool, [] { save(); });',
    'a lambda with a trailing return type': 'co_await run([&]() -> std::expected<void, std::string> { return {}; });',
    'a lambda in parentheses': 'co_await (run((([p] { return 1; }))));',
    'a lambda called in place': 'auto r = co_await take([p] { return p; }());',
    'a lambda before the await': 'auto r = [p] { return 1; }() + co_await next();',
    'a lambda after the await': 'auto r = co_await next() + [p] { return 1; }();',
    'a lambda in a condition': 'if (auto r = co_await run(pool, [p] { return 1; }); !r) co_return;',
    'a lambda in a branch without braces': 'if (ready) co_await run(pool, [p] { return 1; });',
    'a lambda turned into a std::function': 'co_await take(std::function<int()>([p] { return 1; }));',
    'a coroutine lambda awaited at once': 'co_await [p]() -> asio::awaitable<void> { co_return; }();',
    'a co_yield': 'co_yield wrap([p] { return 1; });',
    'an aggregate in braces': 'co_await take(Holder{p});',
    'an aggregate with designators': 'co_await take(Holder{.p = p});',
    'an aggregate in parentheses': 'co_await take(Holder(p));',
    'a braced list argument': 'co_await take({p, 1});',
    'a braced temporary beside the await': 'co_return std::pair{first, co_await next()};',
    'our macro that makes a lambda': 'auto r = co_await ON_POOL(p);',
    'our macro that awaits': 'auto r = AWAIT run(pool, [p] { return 1; });',
}

LET_THROUGH = {
    'a named lambda': 'auto work = [managed] { return pause(*managed); };\n'
                      'auto r = co_await run_blocking(pool, std::move(work));',
    'a lambda defining a coroutine, awaited later':
        'auto step = [&]() -> asio::awaitable<int> { co_return co_await next(); };\nco_await step();',
    'a lambda in an expression that does not suspend': 'spawn(runtime, [p]() -> asio::awaitable<void> { co_return; });',
    'an await inside a lambda body only': 'auto f = [p]() -> asio::awaitable<void> { co_await next(); };',
    'a record with a constructor': 'co_await take(Made(p));',
    'a named aggregate': 'Holder h{p};\nco_await take(std::move(h));',
    'an aggregate initialising a variable': 'Holder h{co_await next()};',
    'a braced list initialising a variable': 'std::vector<int> v = {co_await next(), 2};',
    'an index and an attribute': '[[maybe_unused]] auto x = co_await items()[0] + values[i];',
    'a block after the await': 'if (co_await ready()) {\n  auto w = [p] { return 1; };\n}',
    'text that only looks like it': 'log("co_await run([p] {})"); // co_await take(Holder{p});\n/* [p] */ co_await next();',
    'a value-initialised aggregate': 'co_await take(Holder());',
    'a member call named like a record': 'co_await self.Holder(p);',
}


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run(root, *paths):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = check_awaits.main(['--root', root, *paths])
    return Result(code, out.getvalue(), err.getvalue())


class AwaitCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        os.makedirs(os.path.join(self.root, 'desktop', 'src'))
        with open(os.path.join(self.root, 'desktop', 'src', 'records.h'), 'w', encoding='utf-8') as f:
            f.write(HEADER)

    def tearDown(self):
        self.tmp.cleanup()

    def check(self, body):
        with open(os.path.join(self.root, 'desktop', 'src', 'case.cpp'), 'w', encoding='utf-8') as f:
            f.write('#include "records.h"\nnamespace n {\nasio::awaitable<void> f() {\n' + body + '\n}\n}\n')
        return run(self.root)

    def test_refuses_every_spelling_of_a_temporary_in_an_expression_that_suspends(self):
        for name, body in REFUSED.items():
            with self.subTest(name):
                result = self.check(body)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r'^desktop/src/case\.cpp:\d+: ')

    def test_lets_named_forms_and_other_expressions_through(self):
        for name, body in LET_THROUGH.items():
            with self.subTest(name):
                result = self.check(body)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_names_the_line_of_the_temporary(self):
        result = self.check('co_await run(pool,\n\n   [p] { return 1; });')
        self.assertEqual(result.stdout.splitlines(),
                         ['desktop/src/case.cpp:6: a lambda in an expression that suspends: name it first, then await'])


if __name__ == '__main__':
    unittest.main()
