#!/bin/sh
# Lets the user at the seat (and members of plugdev) open the sensor USB BLE
# dongles through libusb: writes one udev rule file for the known dongle
# models, then reloads the rules and re-applies them to dongles already
# plugged in. Runs as root and touches nothing else. The one optional argument
# names another rules folder (tests give one); nothing is taken from the
# environment, which a root script must not trust.
# Exit 0 when the rules are in place, 1 otherwise (the reason on stderr).
set -eu

# vendor:product of the known models; the dongle table of kestrom lists the same.
DONGLES="10d7:b012 10d7:b008 33fa:0001 33fa:0010 33fa:0012"

[ "$#" -le 1 ] || { echo "usage: setup_dongle_udev.sh [rules folder]" >&2; exit 1; }
RULES_DIR=${1:-/etc/udev/rules.d}
# Before 73-seat-late.rules, which turns the uaccess tag into an ACL for the seat's user.
RULES_FILE="$RULES_DIR/70-sensor-usb-dongles.rules"

fail() {
    echo "setup_dongle_udev: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root"
command -v udevadm >/dev/null 2>&1 || fail "udevadm not found; is udev running here?"

group=""
if getent group plugdev >/dev/null 2>&1; then
    group=', GROUP="plugdev"'
fi

umask 022
mkdir -p "$RULES_DIR" || fail "cannot create $RULES_DIR"
tmp=$(mktemp "$RULES_DIR/.sensor-usb-dongles.XXXXXX") || fail "cannot write in $RULES_DIR"
trap 'rm -f "$tmp"' EXIT
{
    echo "# USB BLE dongles of the sensor SDK: access for the seat's user and plugdev."
    for id in $DONGLES; do
        vendor=${id%%:*}
        product=${id#*:}
        echo "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", MODE=\"0660\"$group, TAG+=\"uaccess\""
    done
} >"$tmp" || fail "cannot write $RULES_FILE"
chmod 0644 "$tmp"
mv -f "$tmp" "$RULES_FILE" || fail "cannot write $RULES_FILE"
trap - EXIT
echo "udev rules written to $RULES_FILE"

udevadm control --reload-rules || fail "udevadm could not reload the rules"
for vendor in $(for id in $DONGLES; do echo "${id%%:*}"; done | sort -u); do
    udevadm trigger --action=change --subsystem-match=usb --attr-match="idVendor=$vendor" ||
        fail "udevadm could not apply the rules to plugged-in dongles"
done
echo "udev rules reloaded"
