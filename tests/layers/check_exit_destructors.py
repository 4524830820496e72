#!/usr/bin/env python3
"""Keeps the libraries free of work at process exit.

On Linux, exit handlers and static destructors run while the process's
other threads still run, the libraries' own among them. So no static of the
libraries may be destroyed at exit (NeverDestroyed, or a static pointer to
an object that is never deleted), and their destructor functions only work
at an unload. This reads the built libraries' code:
- every call that registers an exit-time destructor (__cxa_atexit) must be
  the library's own exit hook (registerExitHook), however the call is made:
  through a PLT stub of any kind, or through the GOT slot (-fno-plt), straight
  or after loading the slot into a register;
- every destructor function (.fini_array) must be the unload hook
  (onLibraryUnload), the C runtime's own, or a sanitizer's.
A library it cannot read, or in which it finds no code, fails the check: a
check that read nothing proves nothing.

  check_exit_destructors.py OBJDUMP LIBRARY...
"""
import re
import subprocess
import sys

REGISTRAR = "__cxa_atexit"
# The hook's registrar alone, by its whole name (not registerExitHookAtLoad).
ALLOWED_REGISTRAR = re.compile(r"(^|::)registerExitHook(\(\))?$")
ALLOWED_FINI = ("onLibraryUnload", "__do_global_dtors_aux")
# Compiler-made destructor functions carry their priority in their name
# (demangled "global destructors keyed to _sub_D_00099_..."); only the
# sanitizers make those, to unregister instrumented globals.
SANITIZER_FINI = re.compile(r"_sub_D_\d{5}_")


class Unreadable(Exception):
    pass


def run(*args):
    try:
        result = subprocess.run(args, capture_output=True, text=True)
    except OSError as error:
        raise Unreadable(f"cannot run {args[0]}: {error}") from error
    if result.returncode != 0:
        raise Unreadable(f"{' '.join(args[:-1])} failed: {result.stderr.strip() or result.returncode}")
    return result.stdout


def unversioned(name):
    """`__cxa_atexit@GLIBC_2.2.5`, `f@@Base`, `f@plt` -> the bare name."""
    return re.sub(r"@@?[\w.]+$", "", name)


SYMBOL = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\s+[0-9a-f]+\s+(.*)$")


def function_symbols(objdump, library):
    symbols = {}
    for line in run(objdump, "-t", "-C", library).splitlines():
        match = SYMBOL.match(line)
        if match and "F" in match.group(2) and match.group(3) != "*UND*":
            symbols.setdefault(int(match.group(1), 16), match.group(4).strip())
    return symbols


def dynamic_slots(objdump, library, symbols):
    """What each dynamically relocated slot (GOT entries, .fini_array) holds
    once loaded: the symbol it is bound to, or our own function it points to.
    Read from the relocations rather than from objdump's annotations, which
    name the nearest symbol, not the slot's content."""
    slots = {}
    for line in run(objdump, "-R", "-C", library).splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
            continue
        target = fields[2].strip()
        relative = re.fullmatch(r"\*ABS\*\+0x([0-9a-f]+)", target)
        slots[int(fields[0], 16)] = (symbols.get(int(relative.group(1), 16), target) if relative
                                     else unversioned(target))
    return slots


FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:$")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
ANNOTATION = re.compile(r"\s+#\s*([0-9a-f]+) <(.*)>$")
DIRECT_TARGET = re.compile(r"^([0-9a-f]+) <(.*)>$")
PREFIXES = {"bnd", "notrack", "lock", "rep", "repz", "repe", "repnz", "repne", "data16", "addr32",
            "cs", "ds", "es", "fs", "gs", "ss"}


class Instruction:
    def __init__(self, section, function, address, text):
        self.section, self.function, self.address = section, function, address
        self.referenced = self.annotation = None
        annotation = ANNOTATION.search(text)
        if annotation:
            text = text[:annotation.start()]
            self.annotation = annotation.group(2)
        words = text.split()
        while words and (words[0] in PREFIXES or words[0].startswith("rex")):
            words.pop(0)
        self.mnemonic = words[0] if words else ""
        operands = " ".join(words[1:])
        self.target = DIRECT_TARGET.match(operands)
        self.operands = [operands] if self.target else re.split(r",(?![^(]*\))", operands) if operands else []
        if annotation and "(%rip)" in operands:
            self.referenced = int(annotation.group(1), 16)

    def branches(self):
        return self.mnemonic.startswith(("call", "jmp"))


def disassembly(objdump, library):
    code = []
    section, function = "?", "?"
    for line in run(objdump, "-d", "-C", "--no-show-raw-insn", library).splitlines():
        match = SECTION.match(line)
        if match:
            section, function = match.group(1), "?"
            continue
        match = FUNCTION.match(line)
        if match:
            function = match.group(2)
            continue
        match = INSTRUCTION.match(line)
        if match and match.group(2).strip() and not match.group(2).startswith("(bad)"):
            code.append(Instruction(section, function, int(match.group(1), 16), match.group(2)))
    return code


def is_stub(instruction):
    return instruction.section.startswith(".plt")


def stub_entries(code, registrar_slots):
    """Addresses at which a PLT stub (.plt, .plt.sec, .plt.got) that jumps
    through a registrar slot can be entered: the jump and what leads to it
    (endbr64)."""
    entries, leading = set(), []
    previous_function = None
    for instruction in filter(is_stub, code):
        if instruction.function != previous_function:
            leading, previous_function = [], instruction.function
        leading.append(instruction.address)
        if instruction.mnemonic.startswith("jmp"):
            if instruction.referenced in registrar_slots and "".join(instruction.operands).startswith("*"):
                entries.update(leading)
            leading = []
    return entries


REGISTER = re.compile(r"^%(\w+)$")
# Every name of a general register's parts, to the 64-bit register.
REGISTER_PARTS = {}
for letter in "abcd":
    REGISTER_PARTS.update({part: f"r{letter}x" for part in (f"e{letter}x", f"{letter}x", f"{letter}l", f"{letter}h")})
for name in ("si", "di", "bp", "sp"):
    REGISTER_PARTS.update({part: f"r{name}" for part in (f"e{name}", name, f"{name}l")})
for number in range(8, 16):
    REGISTER_PARTS.update({part: f"r{number}" for part in (f"r{number}d", f"r{number}w", f"r{number}b")})
CALLER_SAVED = ("rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11")
# Instructions that leave their last operand as it was.
READ_ONLY = ("push", "cmp", "test", "nop")
# Marks a register holding the registrar's address.
THE_REGISTRAR = object()


def register(operand):
    match = REGISTER.match(operand.strip())
    return REGISTER_PARTS.get(match.group(1), match.group(1)) if match else None


def exit_registrations(objdump, library, symbols, slots):
    """(registering function, what it does) for each call of the registrar,
    and for each function that takes its address without a call seen."""
    registrar_slots = {at for at, name in slots.items() if name == REGISTRAR}
    code = disassembly(objdump, library)
    if not any(not is_stub(instruction) for instruction in code):
        raise Unreadable(f"{objdump} -d shows no code")
    entries = stub_entries(code, registrar_slots)

    def held_at(address):
        """What a load from `address` yields."""
        if address in registrar_slots:
            return THE_REGISTRAR
        return slots.get(address)

    found = []
    function, registers, called, touched = None, {}, False, False

    def close():
        if touched and not called:
            found.append((function, f"takes the address of {REGISTRAR} to register work at exit"))

    for instruction in code:
        if is_stub(instruction):
            continue
        if instruction.function != function:
            close()
            function, registers, called, touched = instruction.function, {}, False, False
        operands = instruction.operands
        if instruction.branches():
            callee = None
            operand = operands[0] if operands else ""
            if instruction.target:
                if (int(instruction.target.group(1), 16) in entries
                        or unversioned(instruction.target.group(2)) == REGISTRAR):
                    callee = THE_REGISTRAR
            elif operand.startswith("*"):
                if instruction.referenced is not None:
                    callee = held_at(instruction.referenced)
                    if callee is None and unversioned(instruction.annotation or "") == REGISTRAR:
                        callee = THE_REGISTRAR
                elif register(operand[1:]):
                    callee = registers.get(register(operand[1:]))
            if callee is THE_REGISTRAR:
                destructor = registers.get("rdi")
                destructor = destructor if isinstance(destructor, str) else "?"
                found.append((function, f"registers {destructor} to run at exit"))
                called = True
            if instruction.mnemonic.startswith("call"):
                for name in CALLER_SAVED:
                    registers.pop(name, None)
            continue
        if instruction.referenced in registrar_slots:
            touched = True
        destination = register(operands[-1]) if operands else None
        if destination is None or instruction.mnemonic.startswith(READ_ONLY):
            continue
        value = None
        if len(operands) == 2 and instruction.mnemonic.startswith("lea") and instruction.referenced is not None:
            value = symbols.get(instruction.referenced, instruction.annotation)
        elif len(operands) == 2 and instruction.mnemonic.startswith("mov"):
            if instruction.referenced is not None:
                value = held_at(instruction.referenced)
            elif register(operands[0]):
                value = registers.get(register(operands[0]))
        registers[destination] = value
    close()
    return found


def fini_functions(objdump, library, slots):
    """The names of the destructor functions in .fini_array, read from the
    relocations that fill its slots at load time."""
    start = size = 0
    for line in run(objdump, "-h", library).splitlines():
        fields = line.split()
        if len(fields) > 4 and fields[1] == ".fini_array":
            size, start = int(fields[2], 16), int(fields[3], 16)
    return [slots.get(at, "?") for at in range(start, start + size, 8)]


def main():
    if len(sys.argv) < 3:
        sys.exit("no library to check\n" + __doc__)
    objdump, libraries = sys.argv[1], sys.argv[2:]
    broken = []
    for library in libraries:
        try:
            symbols = function_symbols(objdump, library)
            slots = dynamic_slots(objdump, library, symbols)
            for function, what in exit_registrations(objdump, library, symbols, slots):
                if not ALLOWED_REGISTRAR.search(function):
                    broken.append(f"{library}: {function} {what}")
            for name in fini_functions(objdump, library, slots):
                if not (any(allowed in name for allowed in ALLOWED_FINI) or SANITIZER_FINI.search(name)):
                    broken.append(f"{library}: destructor function {name} runs at exit")
        except Unreadable as error:
            broken.append(f"{library}: not read, so not checked: {error}")
    if broken:
        print("work at process exit, while the libraries' threads still run:\n  " + "\n  ".join(broken))
        return 1
    print(f"no exit-time destructor in {len(libraries)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
