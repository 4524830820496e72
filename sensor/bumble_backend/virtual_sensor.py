"""A virtual sensor as a bumble GATT peripheral.

The device model is the C++ firmware (``SimFirmware``); this module only puts
it on the air: a bumble ``Device`` with its own virtual ``Controller`` on a
``LocalLink`` advertises the sensor's name and services, serves its GATT
database (generic access, device information, battery and the sensor service
of its family), hands writes and subscription changes to the firmware, runs
the firmware clock in real time and sends what the firmware emits:
notifications at the firmware's cadence, and link drops.

    link = LocalLink()
    sensor = VirtualSensor(link, "new-headband", "C0:11:22:33:44:55")
    await sensor.start()
    ...                       # a central on the same link scans and connects
    await sensor.stop()

Threads: everything runs on the event loop that called ``start``; no method
may be called from another thread.
"""
from __future__ import annotations

import asyncio
import logging
import time
import uuid as uuid_mod

from bumble import att, hci
from bumble.controller import Controller
from bumble.core import UUID, AdvertisingData
from bumble.device import Device
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

from . import sim_firmware as fw

logger = logging.getLogger(__name__)

# 16-bit form of the service every sensor advertises (0000ffd0-...).
_SCAN_SERVICE_16 = 0xFFD0
_BT_BASE_SUFFIX = "-0000-1000-8000-00805f9b34fb"
_LEGACY_ADV_MAX = 31
_DROP_REASON = hci.HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR


def _ad(ad_type: int, data: bytes) -> bytes:
    return bytes([len(data) + 1, ad_type]) + data


def _gatt_uuid(text: str) -> UUID:
    """16-bit form for UUIDs of the Bluetooth base range, as devices declare them."""
    text = text.lower()
    if text.startswith("0000") and text.endswith(_BT_BASE_SUFFIX):
        return UUID.from_16_bits(int(text[4:8], 16))
    return UUID(text)


def _uuid_ad(text: str) -> tuple[int, bytes]:
    """The advertising structure of one service UUID, 16-bit when it can be."""
    text = text.lower()
    if text.startswith("0000") and text.endswith(_BT_BASE_SUFFIX):
        value = int(text[4:8], 16)
        return AdvertisingData.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS, value.to_bytes(2, "little")
    return (AdvertisingData.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
            bytes(reversed(uuid_mod.UUID(text).bytes)))


def _not_readable(_connection):
    # Answered with an ATT error, as the sensors do, rather than left unanswered.
    raise att.ATT_Error(att.ATT_READ_NOT_PERMITTED_ERROR)


class _SensorDevice(Device):
    """A bumble device whose ATT server can stay deaf for a while after link-up,
    as some sensor firmware does (its requests then get no answer at all)."""

    silent_after_link_s: float = 0.0
    _link_up_at: dict[int, float]

    def on_gatt_pdu(self, connection_handle, pdu: bytes):
        # The stack hands the handle in; the base class turns it into the connection.
        up = getattr(self, "_link_up_at", {}).get(connection_handle)
        # Even op codes are requests and commands from the client.
        if up is not None and pdu and pdu[0] % 2 == 0 and time.monotonic() - up < self.silent_after_link_s:
            logger.debug("ATT request dropped while the server is not ready")
            return
        super().on_gatt_pdu(connection_handle, pdu)


class VirtualSensor:
    """The firmware model served over a bumble virtual controller."""

    def __init__(self, link: LocalLink, model_key: str, address: str, *, seed: int = 1,
                 advertising_interval_ms: float = 100.0, tick_s: float = 0.005, library=None):
        self.link = link
        self.firmware = fw.SimFirmware(model_key, seed, library)
        # A static random address: bumble's local link routes LE data by the
        # controllers' random addresses only.
        self.address = hci.Address(address, hci.Address.RANDOM_DEVICE_ADDRESS)
        if not self.address.is_static:
            raise ValueError(f"{address} is not a static random address (its two top bits must be set)")
        self.name = self.firmware.name
        self.advertising_interval_ms = advertising_interval_ms
        self.tick_s = tick_s
        self.connection = None
        self.links_seen = 0  # link-ups since start
        self._controller = Controller(f"sensor-{address}", link=link, public_address=address)
        host = Host(self._controller, AsyncPipeSink(self._controller))
        self.device = _SensorDevice(name=self.name, address=hci.Address(address), host=host)
        self.device._link_up_at = {}
        self._chars: dict[int, Characteristic] = {}
        self._outbox: asyncio.Queue | None = None
        self._tasks: list[asyncio.Task] = []
        self._clock_ref: float | None = None
        self._started = False
        self._build_gatt()

    # Knob of the ATT server's late start (seconds after each link-up).
    @property
    def silent_after_link_s(self) -> float:
        return self.device.silent_after_link_s

    @silent_after_link_s.setter
    def silent_after_link_s(self, seconds: float) -> None:
        self.device.silent_after_link_s = float(seconds)

    @property
    def service_uuid(self) -> str:
        return self.firmware.uuid(fw.UUID_SERVICE)

    @property
    def command_uuid(self) -> str:
        return self.firmware.uuid(fw.UUID_COMMAND)

    @property
    def data_uuid(self) -> str:
        return self.firmware.uuid(fw.UUID_DATA)

    @property
    def address_text(self) -> str:
        return str(self.address)

    @property
    def is_connected(self) -> bool:
        return self.connection is not None

    # -- GATT database ---------------------------------------------------
    def _build_gatt(self) -> None:
        f = self.firmware
        props = Characteristic.Properties

        def text_char(uuid16: int, value: str) -> Characteristic:
            return Characteristic(UUID.from_16_bits(uuid16), props.READ, Characteristic.READABLE, value.encode())

        device_info = Service(UUID.from_16_bits(0x180A), [
            text_char(0x2A24, f.text(fw.TEXT_MODEL_NUMBER)),
            text_char(0x2A25, f.text(fw.TEXT_SERIAL_NUMBER)),
            text_char(0x2A26, f.text(fw.TEXT_FIRMWARE_REVISION)),
            text_char(0x2A29, f.text(fw.TEXT_MANUFACTURER)),
        ])
        battery = Characteristic(UUID.from_16_bits(0x2A19), props.READ | props.NOTIFY, Characteristic.READABLE,
                                 CharacteristicValue(read=lambda _conn: bytes([max(0, f.battery) & 0xFF])))
        command = Characteristic(
            _gatt_uuid(self.command_uuid), props.WRITE_WITHOUT_RESPONSE | props.WRITE | props.NOTIFY,
            Characteristic.WRITEABLE, CharacteristicValue(read=_not_readable, write=self._on_command_write))
        data = Characteristic(_gatt_uuid(self.data_uuid), props.NOTIFY, Characteristic.READABLE,
                              CharacteristicValue(read=_not_readable))
        for which, char in ((fw.CHAR_COMMAND, command), (fw.CHAR_DATA, data)):
            self._chars[which] = char
            char.on(Characteristic.EVENT_SUBSCRIPTION,
                    lambda _bearer, notify, _indicate, which=which: self._on_subscription(which, notify))
        self.device.add_services([
            device_info,
            Service(UUID.from_16_bits(0x180F), [battery]),
            Service(_gatt_uuid(self.service_uuid), [command, data]),
        ])

    def advertising_data(self) -> bytes:
        """Flags, name and the scan service; the family's own service when it fits."""
        data = _ad(AdvertisingData.FLAGS, bytes([0x06]))
        data += _ad(AdvertisingData.COMPLETE_LOCAL_NAME, self.name.encode())
        data += _ad(*_uuid_ad(self.firmware.uuid(fw.UUID_SCAN_SERVICE)))
        family = self.service_uuid
        if family.lower() != self.firmware.uuid(fw.UUID_SCAN_SERVICE).lower():
            extra = _ad(*_uuid_ad(family))
            if len(data) + len(extra) <= _LEGACY_ADV_MAX:
                data += extra
        return data

    def scan_response_data(self) -> bytes:
        """What does not fit into the advertisement: the family service, maker data."""
        data = b""
        family = self.service_uuid
        if family.lower() != self.firmware.uuid(fw.UUID_SCAN_SERVICE).lower():
            data += _ad(*_uuid_ad(family))
        maker = (0xFFFF).to_bytes(2, "little") + self.firmware.text(fw.TEXT_SERIAL_NUMBER).encode()
        if len(data) + len(maker) + 2 <= _LEGACY_ADV_MAX:
            data += _ad(AdvertisingData.MANUFACTURER_SPECIFIC_DATA, maker)
        return data

    # -- life cycle ------------------------------------------------------
    async def start(self) -> None:
        if self._started:
            return
        self._started = True
        self.device.on("connection", self._on_connection)
        await self.device.power_on()
        self._outbox = asyncio.Queue()
        self._clock_ref = time.monotonic()
        self._tasks = [asyncio.create_task(self._run_clock(), name=f"clock {self.address_text}"),
                       asyncio.create_task(self._run_sender(), name=f"sender {self.address_text}")]
        await self.start_advertising()

    async def start_advertising(self) -> None:
        await self.device.start_advertising(
            own_address_type=hci.OwnAddressType.RANDOM,
            auto_restart=True,
            advertising_data=self.advertising_data(),
            scan_response_data=self.scan_response_data(),
            advertising_interval_min=self.advertising_interval_ms,
            advertising_interval_max=self.advertising_interval_ms,
        )

    async def stop_advertising(self) -> None:
        await self.device.stop_advertising()

    async def stop(self) -> None:
        """Ends the link, stops advertising and the clock; the firmware is freed."""
        if not self._started:
            return
        self._started = False
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._tasks = []
        try:
            await asyncio.wait_for(self.device.stop_advertising(), 2.0)
            if self.connection is not None:
                await asyncio.wait_for(self.connection.disconnect(_DROP_REASON), 2.0)
        except Exception as error:  # the far end may be gone already
            logger.debug("virtual sensor stop: %s", error)
        await self.device.power_off()
        # Off the air for good, even when the stack could not be asked to stop.
        self._controller.le_legacy_advertiser.stop()
        for advertising_set in self._controller.advertising_sets.values():
            advertising_set.stop()
        self.link.remove_controller(self._controller)
        self.firmware.close()

    async def drop_link(self) -> None:
        """The sensor ends its link, as a device going out of range or off would."""
        self.firmware.drop_link()
        self._pump()

    # -- link and GATT events ----------------------------------------------
    def _on_connection(self, connection) -> None:
        self.connection = connection
        self.links_seen += 1
        self.device._link_up_at[connection.handle] = time.monotonic()
        self._set_mtu(connection.att_mtu)
        self.firmware.set_connected(True)
        connection.on("disconnection", lambda reason: self._on_disconnection(connection, reason))
        connection.on("connection_att_mtu_update", lambda: self._set_mtu(connection.att_mtu))

    def _on_disconnection(self, connection, reason) -> None:
        self.device._link_up_at.pop(connection.handle, None)
        if self.connection is connection:
            self.connection = None
            self.firmware.set_connected(False)
            self._pump()

    def _set_mtu(self, att_mtu: int) -> None:
        self.firmware.set_knob("mtu_payload", max(20, att_mtu - 3))

    def _on_command_write(self, _connection, value) -> None:
        self.firmware.write(fw.CHAR_COMMAND, bytes(value))
        self._pump()

    def _on_subscription(self, which: int, notify: bool) -> None:
        if self.connection is None:
            return
        self.firmware.subscribe(which, notify)
        self._pump()

    # -- firmware clock and emissions ----------------------------------------
    def _pump(self) -> None:
        if self._outbox is None:
            return
        for emission in self.firmware.drain():
            self._outbox.put_nowait(emission)

    async def _run_clock(self) -> None:
        while True:
            await asyncio.sleep(self.tick_s)
            now = time.monotonic()
            self.firmware.step_us(int((now - self._clock_ref) * 1e6) - self.firmware.now_us)
            self._pump()

    async def _run_sender(self) -> None:
        while True:
            emission = await self._outbox.get()
            connection = self.connection
            if connection is None:
                continue
            try:
                if emission.kind == fw.EMIT_LINK_DROP:
                    await connection.disconnect(_DROP_REASON)
                else:
                    await self.device.notify_subscriber(connection, self._chars[emission.characteristic],
                                                        emission.data)
            except asyncio.CancelledError:
                raise
            except Exception as error:  # a link that went down meanwhile
                logger.debug("virtual sensor %s: emission not sent: %s", self.address_text, error)
