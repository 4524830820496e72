"""Shared pieces of the dongle-road tests: virtual dongles with virtual
sensors in this process, and one bounded poll-until-true helper."""
import asyncio
import time

import pytest

from sensor.bumble_backend.bleak_bumble import BumbleTransportCfg
from sensor.bumble_backend.tools.virtual_dongles import VirtualDongles

STEP = 10.0  # bound of every single await in these tests, in seconds

HEADBAND = "C0:11:22:33:44:55"  # new family, subscription GATT family
PATCH = "C0:11:22:33:44:66"  # new family, command GATT family
SENSORS = [f"new-headband@{HEADBAND}", f"new-patch@{PATCH}"]

GET_BATTERY_LEVEL = 0x08
SET_DATA_NOTIF_SWITCH = 0x4F
EEG_ONLY = (1 << 16).to_bytes(4, "little")


async def wait_until(predicate, timeout=STEP, interval=0.01):
    """Polls ``predicate`` until it is true; fails the test after ``timeout``."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {timeout} s: {getattr(predicate, '__name__', predicate)}")
        await asyncio.sleep(interval)


@pytest.fixture
async def rig():
    """Two dongles and two sensors (one per GATT family) on one link."""
    async with VirtualDongles(dongles=2, sensors=SENSORS) as r:
        yield r


def sensor_at(rig, address):
    return next(s for s in rig.sensors if s.address_text == address)


def dongle_cfg(rig, index=0):
    return BumbleTransportCfg.from_spec(rig.transport_specs[index])
