#!/usr/bin/env python3
"""Keeps the libraries free of work at process exit.

On Linux, exit handlers and static destructors run while the process's
other threads still run, the libraries' own among them. So no static of the
libraries may be destroyed at exit (NeverDestroyed, or a static pointer to
an object that is never deleted), and their destructor functions only work
at an unload. This reads the built libraries' code:
- every call that registers an exit-time destructor (__cxa_atexit) must be
  the library's own exit hook (registerExitHook);
- every destructor function (.fini_array) must be the unload hook
  (onLibraryUnload), the C runtime's own, or a sanitizer's.

  check_exit_destructors.py OBJDUMP LIBRARY...
"""
import re
import subprocess
import sys

ALLOWED_REGISTRAR = "registerExitHook"
ALLOWED_FINI = ("onLibraryUnload", "__do_global_dtors_aux")
# Compiler-made destructor functions carry their priority in their name
# (demangled "global destructors keyed to _sub_D_00099_..."); only the
# sanitizers make those, to unregister instrumented globals.
SANITIZER_FINI = re.compile(r"_sub_D_\d{5}_")

FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:$")
REGISTRATION = re.compile(r"\b(call|jmp)\w*\s.*<__cxa_atexit@plt>")
FIRST_ARGUMENT = re.compile(r",%rdi\b.*#\s*[0-9a-f]+ <(.*)>$")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def exit_registrations(objdump, library):
    """(registering function, destructor it registers) for each call."""
    found = []
    function, destructor = "?", "?"
    for line in run(objdump, "-d", "-C", "--no-show-raw-insn", library).splitlines():
        match = FUNCTION.match(line)
        if match:
            function, destructor = match.group(2), "?"
            continue
        match = FIRST_ARGUMENT.search(line)
        if match:
            destructor = match.group(1)
        if REGISTRATION.search(line):
            found.append((function, destructor))
    return found


SYMBOL = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\s+[0-9a-f]+\s+(.*)$")


def fini_functions(objdump, library):
    """The names of the destructor functions in .fini_array, read from the
    relocations that fill its slots at load time."""
    symbols = {}
    for line in run(objdump, "-t", "-C", library).splitlines():
        match = SYMBOL.match(line)
        if match and "F" in match.group(2) and match.group(3) != "*UND*":
            symbols.setdefault(int(match.group(1), 16), match.group(4).strip())
    start = size = 0
    for line in run(objdump, "-h", library).splitlines():
        fields = line.split()
        if len(fields) > 4 and fields[1] == ".fini_array":
            size, start = int(fields[2], 16), int(fields[3], 16)
    slots = {}
    for line in run(objdump, "-R", "-C", library).splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
            continue
        offset = int(fields[0], 16)
        if not start <= offset < start + size:
            continue
        target = fields[2].strip()
        relative = re.fullmatch(r"\*ABS\*\+0x([0-9a-f]+)", target)
        slots[offset] = symbols.get(int(relative.group(1), 16), target) if relative else re.sub(r"@.*$", "", target)
    return [slots.get(at, "?") for at in range(start, start + size, 8)]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, libraries = sys.argv[1], sys.argv[2:]
    broken = []
    for library in libraries:
        for function, destructor in exit_registrations(objdump, library):
            if ALLOWED_REGISTRAR not in function:
                broken.append(f"{library}: {function} registers {destructor} to run at exit")
        for name in fini_functions(objdump, library):
            if not (any(allowed in name for allowed in ALLOWED_FINI) or SANITIZER_FINI.search(name)):
                broken.append(f"{library}: destructor function {name} runs at exit")
    if broken:
        print("work at process exit, while the libraries' threads still run:\n  " + "\n  ".join(broken))
        return 1
    print(f"no exit-time destructor in {len(libraries)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
