#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing twice.
# Debian packages via apt-get (update only when something is missing),
# Python packages into .venv made from Debian's python3.11.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

die() { echo "bootstrap: $*" >&2; exit 1; }

# Two set-ups at once (the demo and the tests started together) take turns:
# the second finds what the first installed. The lock goes with this process;
# the programs started below do not inherit it (9>&-).
lock_wait=1800
lock_file="${SENSOR_BOOTSTRAP_LOCK:-$root/.bootstrap.lock}"
exec 9>"$lock_file" || die "cannot open $lock_file"
if ! flock -n 9; then
  echo "bootstrap: waiting for another set-up to finish (up to ${lock_wait} s)"
  flock -w "$lock_wait" 9 || die "another set-up still holds $lock_file after ${lock_wait} s"
fi

debs=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev libgtest-dev libgmock-dev googletest
  libusb-1.0-0-dev
  libpython3.11-dev python3.11 python3.11-venv
  clang libclang-rt-14-dev
)

# Another package manager at work (unattended upgrades, a second checkout's
# set-up) holds apt's or dpkg's lock: wait for it, bounded, instead of failing.
# dpkg's lock is waited for by apt itself; the package lists' lock is not, so
# a run refused for a held lock is tried again until the same bound.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) log
  log="$(mktemp)"
  while :; do
    if "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$lock_wait" "$@" 2>&1 9>&- | tee "$log" 9>&-; then
      rm -f "$log"
      return 0
    fi
    if ! grep -q "Could not get lock" "$log" || ((SECONDS >= deadline)); then
      rm -f "$log"
      return 1
    fi
    echo "bootstrap: apt's lock is held by another program; trying again in 5 s"
    sleep 5
  done
}

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q || die "apt-get update failed"
  apt_get install -y -q --no-install-recommends "${missing[@]}" || die "apt-get install failed"
fi

py=/usr/bin/python3.11
[ -x "$py" ] || die "$py is missing"
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(0 if sys.base_prefix == "/usr" else 1)' 2>/dev/null; then
  echo "bootstrap: creating $venv from $py"
  rm -rf "$venv"
  "$py" -m venv "$venv" 9>&- || die "venv creation failed"
fi

stamp="$venv/.requirements.sha256"
want="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "bootstrap: installing Python packages from requirements.txt"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt 9>&- || die "pip install failed"
  echo "$want" > "$stamp"
fi
