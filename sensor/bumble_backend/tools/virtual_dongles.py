"""Virtual dongles with virtual sensors, for tests and demos without a radio.

Each simulated dongle is a bumble virtual controller whose HCI is served on a
``tcp-server`` transport; another process opens ``tcp-client:HOST:PORT`` as
its dongle. All controllers and the virtual sensors share one ``LocalLink``,
so every dongle sees every sensor. A dongle serves one host connection at a
time; when that host goes away (or a new one connects) its controller is
replaced by a fresh one and its links drop, as when a dongle is unplugged and
plugged back.

In-process:

    async with VirtualDongles(dongles=1, sensors=["new-headband@C0:11:22:33:44:55"]) as rig:
        spec = rig.transport_specs[0]          # "tcp-client:127.0.0.1:PORT"
        rig.sensors[0].firmware.set_knob(...)  # knobs of one sensor

As a program (stops on SIGTERM, SIGINT or end of standard input):

    python -m sensor.bumble_backend.tools.virtual_dongles --dongles 2 \
        --sensor new-headband@C0:11:22:33:44:55 --sensor classic-duo

It prints one JSON line once everything runs: {"ready": true, "transports":
[...], "sensors": [{"model", "address", "name"}, ...]}.

Threads: one event loop; the class is used from that loop only.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import logging
import signal
import socket
import sys

from bumble import hci
from bumble.controller import Controller
from bumble.link import LocalLink
from bumble.transport.common import StreamPacketSource

from ..virtual_sensor import VirtualSensor

logger = logging.getLogger(__name__)

DEFAULT_SENSOR_ADDRESS = "C0:11:22:33:44:{:02X}"
DONGLE_ADDRESS = "F0:00:00:00:00:{:02X}"
_UNPLUG_REASON = hci.HCI_CONNECTION_TIMEOUT_ERROR


def parse_sensor(text: str, index: int) -> tuple[str, str]:
    """"MODEL" or "MODEL@ADDRESS" -> (model, address)."""
    model, _, address = text.partition("@")
    return model.strip(), (address.strip() or DEFAULT_SENSOR_ADDRESS.format(0x55 + index))


class _HostSink:
    def __init__(self):
        self.transport = None

    def on_packet(self, packet: bytes) -> None:
        if self.transport is not None:
            self.transport.write(packet)


class VirtualDongle:
    """One simulated dongle: a TCP listener and the controller of the present host."""

    def __init__(self, link: LocalLink, index: int, host: str):
        self.link = link
        self.index = index
        self.host = host
        self.address = DONGLE_ADDRESS.format(index + 1)
        self.port = 0
        self.controller: Controller | None = None
        self.sessions = 0  # host connections served so far
        self._server: asyncio.base_events.Server | None = None
        self._peer = None
        self._source = None

    @property
    def transport_spec(self) -> str:
        return f"tcp-client:{self.host}:{self.port}"

    async def start(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, 0))
        self.port = sock.getsockname()[1]
        self._server = await asyncio.get_running_loop().create_server(self._protocol, sock=sock)

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
            if self._peer is not None:
                self._peer.close()
            await self._server.wait_closed()
            self._server = None
        self._unplug()

    def _protocol(self):
        dongle = self

        class Protocol(StreamPacketSource):
            def connection_made(self, transport):
                # A new host takes the dongle over, as if it had been replugged.
                if dongle._peer is not None:
                    logger.info("dongle %d: a new host takes over", dongle.index)
                    dongle._peer.close()
                    dongle._unplug()
                dongle._plug(self, transport)

            def connection_lost(self, exc):
                if dongle._source is self:
                    dongle._unplug()

        return Protocol()

    def _plug(self, source: StreamPacketSource, transport) -> None:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            # HCI is many small packets in both directions: no Nagle delays.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._peer = transport
        self._source = source
        self.sessions += 1
        sink = _HostSink()
        sink.transport = transport
        self.controller = Controller(f"dongle{self.index}", host_source=source, host_sink=sink,
                                     link=self.link, public_address=self.address)

    def _unplug(self) -> None:
        """Drops the links of the present controller and takes it off the link."""
        self._peer = None
        self._source = None
        controller, self.controller = self.controller, None
        if controller is None:
            return
        controller.host = None
        for connection in list(controller.le_connections.values()):
            try:
                controller.on_hci_disconnect_command(
                    hci.HCI_Disconnect_Command(connection_handle=connection.handle, reason=_UNPLUG_REASON))
            except Exception as error:
                logger.debug("dongle %d: link drop on unplug: %s", self.index, error)
        self.link.remove_controller(controller)


class VirtualDongles:
    """Dongles and sensors on one link; an async context manager."""

    def __init__(self, dongles: int = 1, sensors: list[str] | tuple[str, ...] = ("new-headband",),
                 host: str = "127.0.0.1", library=None):
        if dongles < 1:
            raise ValueError("at least one dongle is needed")
        self.link = LocalLink()
        self.dongles = [VirtualDongle(self.link, i, host) for i in range(dongles)]
        self.sensors = [VirtualSensor(self.link, *parse_sensor(text, i), library=library)
                        for i, text in enumerate(sensors)]

    @property
    def transport_specs(self) -> list[str]:
        return [d.transport_spec for d in self.dongles]

    async def start(self) -> None:
        try:
            for dongle in self.dongles:
                await dongle.start()
            for sensor in self.sensors:
                await sensor.start()
        except BaseException:
            await self.stop()
            raise

    async def stop(self) -> None:
        for dongle in self.dongles:
            await dongle.stop()
        for sensor in self.sensors:
            await sensor.stop()

    async def __aenter__(self) -> VirtualDongles:
        await self.start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    def description(self) -> dict:
        return {
            "ready": True,
            "transports": self.transport_specs,
            "sensors": [{"model": s.firmware.model_key, "address": s.address_text, "name": s.name}
                        for s in self.sensors],
        }


async def _run(args) -> int:
    rig = VirtualDongles(args.dongles, args.sensor or ["new-headband"], host=args.host)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.stdin_eof:
        # A parent that dies closes our standard input: stop with it.
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def watch_stdin():
            while await reader.read(4096):
                pass
            stop.set()

        watcher = asyncio.create_task(watch_stdin())
    async with rig:
        print(json.dumps(rig.description()), flush=True)
        await stop.wait()
    if args.stdin_eof:
        watcher.cancel()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Virtual bumble dongles with virtual sensors on one link.")
    parser.add_argument("--dongles", type=int, default=1, help="number of simulated dongles (tcp-server transports)")
    parser.add_argument("--sensor", action="append", metavar="MODEL[@ADDRESS]",
                        help="a virtual sensor on the link (repeatable); default: one new-headband")
    parser.add_argument("--host", default="127.0.0.1", help="interface the dongles listen on")
    parser.add_argument("--stdin-eof", action="store_true", help="also stop when standard input closes")
    parser.add_argument("--log-level", default="WARNING")
    args = parser.parse_args(argv)
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    try:
        return asyncio.run(_run(args))
    except (ValueError, OSError) as error:
        print(f"virtual_dongles: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
