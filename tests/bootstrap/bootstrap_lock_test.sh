#!/usr/bin/env bash
# The set-up while apt's locks are held elsewhere: by another package manager
# for a while, and by a second set-up started at the same moment. Each run
# waits its turn and succeeds. dpkg-query, apt-get and sudo are stand-ins on
# PATH; the fake apt-get refuses at once when its lock is held, as the real
# one does, unless told to wait for it (DPkg::Lock::Timeout), and its update
# never waits, as the real one's package lists lock does not.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
# One package is always missing, so every set-up goes to apt.
[ "${!#}" = "pkg-config" ] && exit 1
echo "install ok installed"
FAKE

cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
wait_s=0 verb=""
for arg in "$@"; do
  case "$arg" in
    DPkg::Lock::Timeout=*) wait_s="${arg#*=}" ;;
    update|install) verb="$arg" ;;
  esac
done
[ "$verb" = update ] && wait_s=0
exec 8>"$FAKE_APT_LOCK"
if ! flock -w "$wait_s" 8; then
  echo "E: Could not get lock $FAKE_APT_LOCK. It is held by another process" >&2
  exit 100
fi
sleep 0.3
echo "$verb" >>"$FAKE_APT_RUNS"
FAKE

cat >"$work/bin/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
chmod +x "$work/bin/"*

export PATH="$work/bin:$PATH"
export FAKE_APT_LOCK="$work/apt.lock" FAKE_APT_RUNS="$work/runs"
export SENSOR_BOOTSTRAP_LOCK="$work/bootstrap.lock"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Another package manager holds the lock for a second.
(exec 8>"$FAKE_APT_LOCK"; flock 8; touch "$work/held"; sleep 1) &
holder=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || fail "the holder never took the lock"
timeout 60 "$root/scripts/bootstrap.sh" >"$work/one.log" 2>&1 || { cat "$work/one.log"; fail "a held lock failed the set-up"; }
wait "$holder"
[ "$(grep -c . "$work/runs")" = 2 ] || fail "expected one update and one install, saw: $(cat "$work/runs")"

# Two set-ups at once.
: >"$work/runs"
timeout 60 "$root/scripts/bootstrap.sh" >"$work/a.log" 2>&1 &
a=$!
timeout 60 "$root/scripts/bootstrap.sh" >"$work/b.log" 2>&1 &
b=$!
wait "$a" || { cat "$work/a.log"; fail "the first of two set-ups failed"; }
wait "$b" || { cat "$work/b.log"; fail "the second of two set-ups failed"; }
[ "$(grep -c install "$work/runs")" = 2 ] || fail "expected two installs, saw: $(cat "$work/runs")"
echo "ok"
