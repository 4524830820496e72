#!/usr/bin/env python3
"""Runs check_exit_destructors.py on libraries built to fail it or pass it,
and on input it cannot read, which must fail it too.

  exit_check_cases.py CHECK OBJDUMP --clean LIB... --dirty LIB... --dirty-by-address LIB...

--dirty libraries hold statics.cpp; --dirty-by-address ones by_address.cpp too.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# What statics.cpp does at exit, as the check must name it.
STATICS = {
    "the std::string static": re.compile(r": \S.* registers .*basic_string.*::~basic_string\(\) to run at exit$"),
    "the static with a destructor": re.compile(r": \S.* registers SessionLog::~SessionLog\(\) to run at exit$"),
    "the registration by hand": re.compile(r": registerLater\(\) registers fixtureLeave to run at exit$"),
    "the destructor function": re.compile(r": destructor function flushAtExit\(\) runs at exit$"),
}
BY_ADDRESS = {
    "the call through a register": re.compile(r": registerThroughRegister registers fixtureLeave to run at exit$"),
    "the registrar's address taken": re.compile(
        r": registerThroughPointer\(\) (takes the address of __cxa_atexit|registers fixtureLeave)"),
}

failures = []


def check(arguments):
    result = subprocess.run([sys.executable, *arguments], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def expect(condition, case, output):
    if not condition:
        failures.append(f"{case}:\n{output}")


def expect_unread(case, arguments, reason=None):
    """The check fails on its own terms, naming why, rather than passing or
    breaking down."""
    code, output = check(arguments)
    expect(code == 1 and "Traceback" not in output and (reason is None or reason in output), case, output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check")
    parser.add_argument("objdump")
    parser.add_argument("--clean", nargs="+", required=True)
    parser.add_argument("--dirty", nargs="+", required=True)
    parser.add_argument("--dirty-by-address", nargs="+", required=True)
    options = parser.parse_args()
    check_script, objdump = options.check, options.objdump

    code, output = check([check_script, objdump, *options.clean])
    expect(code == 0 and f"no exit-time destructor in {len(options.clean)} libraries" in output,
           "libraries that only register the exit hook pass", output)

    for library, expected in ([(library, STATICS) for library in options.dirty]
                              + [(library, STATICS | BY_ADDRESS) for library in options.dirty_by_address]):
        # Among clean libraries, so that only this one may be named.
        code, output = check([check_script, objdump, *options.clean, library])
        lines = output.splitlines()
        offending = [line.strip() for line in lines[1:]]
        expect(code == 1, f"{library} fails the check", output)
        for what, pattern in expected.items():
            expect(any(line.startswith(library + ":") and pattern.search(line) for line in offending),
                   f"the check names {what} in {library}", output)
        expect(all(line.startswith(library + ":") for line in offending),
               f"the check names only {library}", output)
        expect(not any("registerExitHook" in line for line in offending),
               f"the check lets the exit hook of {library} through", output)

    clean = options.clean[0]
    with tempfile.TemporaryDirectory() as folder:
        empty = os.path.join(folder, "libempty.so")
        open(empty, "w").close()
        # An objdump that runs and shows nothing.
        silent = os.path.join(folder, "objdump")
        with open(silent, "w") as script:
            script.write("#!/bin/sh\nexit 0\n")
        os.chmod(silent, 0o755)
        missing = os.path.join(folder, "libmissing.so")
        code, output = check([check_script, objdump])
        expect(code != 0 and "Traceback" not in output, "no library given fails", output)
        expect_unread("a missing library fails, even beside a clean one", [check_script, objdump, clean, missing],
                      f"{missing}: not read")
        expect_unread("an empty file fails", [check_script, objdump, empty], f"{empty}: not read")
        expect_unread("a library in which no code is shown fails", [check_script, silent, clean], "no code")
        expect_unread("a missing objdump fails", [check_script, os.path.join(folder, "no-objdump"), clean],
                      "not read")

    if failures:
        print("\n\n".join(failures))
        return 1
    print("the exit check fails each library that works at exit, or that it cannot read, and passes the others")
    return 0


if __name__ == "__main__":
    sys.exit(main())
