"""Memory across links the sensor drops: the dongle engine over an in-process
virtual dongle connects a virtual sensor, the sensor drops the link, again and
again. Prints the process's resident set size after a warm-up and at the end,
and how many of the engine's clients are still alive (weak references).

    .venv/bin/python bench/dongle_road/link_drop_memory.py [--drops N]   (default 120)

Prints only; never a timed or sized assertion.
"""
import argparse
import asyncio
import gc
import os
import sys
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from sensor.bumble_backend import kestrom, plintor  # noqa: E402
from sensor.bumble_backend.plintor import CONNECT_RESULT, STATE, connect_request  # noqa: E402
from sensor.bumble_backend.tools.virtual_dongles import VirtualDongles  # noqa: E402

HEADBAND = "C0:11:22:33:44:55"
WARM_UP = 10
STEP = 10.0


def rss_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


async def wait_for(predicate):
    deadline = asyncio.get_running_loop().time() + STEP
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise TimeoutError("no answer within %s s" % STEP)
        await asyncio.sleep(0.005)


async def run(drops):
    from bleak import BleakClient, BleakScanner

    async with VirtualDongles(dongles=1, sensors=["new-headband@" + HEADBAND]) as rig:
        sensor = rig.sensors[0]
        frames = []
        engine = plintor.Plintor(asyncio.get_running_loop(), lambda t, p: frames.append(t))
        engine.BleakClient, engine.BleakScanner = BleakClient, BleakScanner
        engine.backend = kestrom.create_runtime_backend(rig.transport_specs)
        clients = []
        baseline = None
        for drop in range(1, drops + 1):
            await asyncio.wait_for(engine.handle_connect(connect_request(drop, HEADBAND)), 3 * STEP)
            if CONNECT_RESULT not in frames or HEADBAND not in engine.clients:
                raise RuntimeError("connect %d failed" % drop)
            frames.clear()
            clients.append(weakref.ref(engine.clients[HEADBAND][0]))
            await sensor.drop_link()
            await wait_for(lambda: STATE in frames)
            frames.clear()
            if drop == WARM_UP:
                gc.collect()
                baseline = rss_kib()
        gc.collect()
        end = rss_kib()
        alive = sum(1 for client in clients if client() is not None)
        print("drops: %d" % drops)
        print("clients alive after the drops: %d" % alive)
        if baseline is not None:
            grown = end - baseline
            print("RSS after %d drops: %d KiB; at the end: %d KiB; grown %d KiB (%.1f KiB per drop)"
                  % (WARM_UP, baseline, end, grown, grown / max(drops - WARM_UP, 1)))
        await engine.shutdown(budget=STEP)
        for loop in list(getattr(engine.backend, "_loops", {}).values()):
            loop.call_soon_threadsafe(loop.stop)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drops", type=int, default=120)
    args = parser.parse_args()
    asyncio.run(run(args.drops))


if __name__ == "__main__":
    main()
