"""Body of a fake `powershell` (see programs.py) for the Windows set-up tests.

It knows the two ways the code starts it:
- "-NoProfile -ExecutionPolicy Bypass -File <script> <args>": runs the script
  directly (status query, or any script when already administrator);
- "-NoProfile -Command <command>": the outer PowerShell of an elevated run. It
  takes the elevated command out of "-EncodedCommand '<base64>'", reads the
  script, its arguments and the log path from it with PowerShell's own rules
  for single-quoted literals, and writes the script's output to the log in
  UTF-16 with a byte-order mark, as "*>" does.

What a script does comes from state["scripts"]: a list of results per
"<script file name> <args>" key, {"code", "stdout", "stderr"}, taken in order,
the last one repeating; a script without results exits 0 silently.
state["declined"] makes the elevation prompt fail as when the user says no.
"""

BODY = r'''
import base64, re

QUOTES = "'\u2018\u2019\u201a\u201b"


def literal(text, pos):
    """A single-quoted literal at pos: (its value, the position after it)."""
    if text[pos] not in QUOTES:
        raise SystemExit(f"fake powershell: expected a quoted literal at {pos}: {text!r}")
    pos += 1
    value = []
    while True:
        if pos >= len(text):
            raise SystemExit(f"fake powershell: unterminated literal: {text!r}")
        ch = text[pos]
        if ch in QUOTES:
            if pos + 1 < len(text) and text[pos + 1] in QUOTES:
                value.append(text[pos + 1])
                pos += 2
                continue
            return "".join(value), pos + 1
        value.append(ch)
        pos += 1


def parse_elevated(inner):
    """& '<script>' <args> *> '<log>'; exit $LASTEXITCODE"""
    if not inner.startswith("& "):
        raise SystemExit(f"fake powershell: unexpected command {inner!r}")
    script, pos = literal(inner, 2)
    redirect = inner.index(" *> ", pos)
    args = inner[pos:redirect].split()
    log, pos = literal(inner, redirect + 4)
    if inner[pos:] != "; exit $LASTEXITCODE":
        raise SystemExit(f"fake powershell: unexpected tail {inner[pos:]!r}")
    return script, args, log


def run_script(script, args):
    key = " ".join([os.path.basename(script.replace("\\", "/")), *args])
    results = state.setdefault("scripts", {}).get(key) or [{"code": 0}]
    result = results.pop(0) if len(results) > 1 else results[0]
    return result.get("code", 0), result.get("stdout", ""), result.get("stderr", "")


if argv[:4] == ["-NoProfile", "-ExecutionPolicy", "Bypass", "-File"]:
    record(mode="file", script=argv[4], args=argv[5:])
    code, out, err = run_script(argv[4], argv[5:])
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.exit(code)

if argv[:2] == ["-NoProfile", "-Command"] and len(argv) == 3:
    match = re.search(r"'-EncodedCommand','([A-Za-z0-9+/=]+)'\)", argv[2])
    if match is None:
        raise SystemExit(f"fake powershell: no encoded command in {argv[2]!r}")
    inner = base64.b64decode(match.group(1)).decode("utf-16-le")
    script, args, log = parse_elevated(inner)
    record(mode="elevated", script=script, args=args, log=log, log_existed=os.path.exists(log))
    if state.get("declined"):
        sys.stderr.write("Start-Process : This command cannot be run due to the error: The operation was canceled by the user.\n")
        sys.exit(1)
    code, out, err = run_script(script, args)
    if out or err:
        with open(log, "wb") as stream:
            stream.write(("\ufeff" + out + err).encode("utf-16-le"))
    sys.exit(code)

raise SystemExit(f"fake powershell: unexpected arguments {argv!r}")
'''
