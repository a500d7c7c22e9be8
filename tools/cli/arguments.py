"""The command line of the tools' Python scripts, read as the C++ tools read
theirs (options.h): --help prints the usage and ends with 0; a refused
command line (an unknown option, a missing argument) is told in one line on
standard error and ends with 2. An option is named in full: argparse's
abbreviations are refused, as an unknown option is.

A script in another folder of tools/ takes it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
    from arguments import ArgumentParser
"""

import argparse
import sys


class ArgumentParser(argparse.ArgumentParser):
    def parse_args(self, args=None, namespace=None):
        given = sys.argv[1:] if args is None else list(args)
        names = {name for action in self._actions for name in action.option_strings}
        for arg in given:
            if arg == "--":
                break
            if arg.startswith("-") and len(arg) > 1 and arg.split("=", 1)[0] not in names:
                self.error(f"unknown option {arg}")
        return super().parse_args(given, namespace)

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")
