#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing twice.
# Debian packages via apt-get (update only when something is missing),
# Python packages into .venv made from Debian's python3.11.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

die() { echo "bootstrap: $*" >&2; exit 1; }

debs=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev libgtest-dev libgmock-dev googletest
  libusb-1.0-0-dev
  libpython3.11-dev python3.11 python3.11-venv
  clang libclang-rt-14-dev
)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q || die "apt-get update failed"
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || die "apt-get install failed"
fi

py=/usr/bin/python3.11
[ -x "$py" ] || die "$py is missing"
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(0 if sys.base_prefix == "/usr" else 1)' 2>/dev/null; then
  echo "bootstrap: creating $venv from $py"
  rm -rf "$venv"
  "$py" -m venv "$venv" || die "venv creation failed"
fi

stamp="$venv/.requirements.sha256"
want="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "bootstrap: installing Python packages from requirements.txt"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt || die "pip install failed"
  echo "$want" > "$stamp"
fi
