"""Fake programs on PATH for tests that start child processes.

`FakePrograms` makes a bin directory that becomes the whole PATH, so a program
the test did not fake (sudo, pkexec, a terminal, PowerShell) cannot be found,
let alone run. Each fake is a small Python script that first records its
argument list in `calls.jsonl`, then runs the body the test gave it, with
`argv` (its arguments), `record(**extra)` and `state` (a JSON dict shared by
all fakes, saved at exit) at hand.

    programs = FakePrograms(tmp_path, monkeypatch)
    programs.add("sudo", "os.execvp(argv[0], argv)")
    programs.link("sh", "/bin/sh")            # a real tool the code may run
    ... code under test ...
    assert programs.calls() == [["sudo", "sh", script]]
"""
import json
import os
import sys
import textwrap

_PRELUDE = """\
#!{python}
import atexit, json, os, subprocess, sys, time

CALLS = {calls!r}
STATE = {state!r}
NAME = {name!r}
argv = sys.argv[1:]


def _load_state():
    try:
        with open(STATE) as stream:
            return json.load(stream)
    except FileNotFoundError:
        return {{}}


state = _load_state()
_loaded = json.dumps(state, sort_keys=True)


@atexit.register
def _save_state():
    # Only a fake that changed the state writes it, so fakes running side by side never clobber it.
    if json.dumps(state, sort_keys=True) != _loaded:
        with open(STATE, "w") as stream:
            json.dump(state, stream)


def record(**extra):
    with open(CALLS, "a") as stream:
        stream.write(json.dumps({{"name": NAME, "argv": argv, **extra}}) + "\\n")


"""


class FakePrograms:
    def __init__(self, tmp_path, monkeypatch):
        self.bin = tmp_path / "fake-bin"
        self.bin.mkdir()
        self.calls_file = tmp_path / "calls.jsonl"
        self.state_file = tmp_path / "fake-state.json"
        monkeypatch.setenv("PATH", str(self.bin))

    def add(self, name, body, record_call=True, folder=None):
        """A fake `name` (in `folder` instead of the PATH folder when given); body is Python run after the prelude."""
        source = _PRELUDE.format(
            python=sys.executable, calls=str(self.calls_file), state=str(self.state_file), name=name
        )
        if record_call:
            source += "record()\n"
        source += textwrap.dedent(body)
        path = (self.bin if folder is None else folder) / name
        path.write_text(source)
        path.chmod(0o755)
        return str(path)

    def link(self, name, target):
        """A real program under its name, for what the fakes or the code must run."""
        os.symlink(target, self.bin / name)

    def set_state(self, **values):
        state = self.state()
        state.update(values)
        self.state_file.write_text(json.dumps(state))

    def state(self):
        try:
            return json.loads(self.state_file.read_text())
        except FileNotFoundError:
            return {}

    def records(self):
        """Every call as recorded: {"name", "argv", ...}."""
        try:
            lines = self.calls_file.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines]

    def calls(self):
        """Every call as [name, *arguments]."""
        return [[record["name"], *record["argv"]] for record in self.records()]
