"""bleak's client over a dongle driven by bumble.

    client = BleakClient(device_or_address, disconnected_callback=on_gone,
                         backend=BleakClientBumble, cfg=cfg, host_mode=True)
    await client.connect()     # link up, ATT MTU exchanged, services discovered
    await client.start_notify(char, on_value)
    await client.write_gatt_char(char, b"...", response=True)
    await client.disconnect()  # on_gone(client) runs before this returns

What ``connect`` does, in order: opens (or reuses) the dongle's transport and
a bumble device on it; finds the target's address type (see below); creates
the link (``on_connection`` is called at link-up); exchanges the ATT MTU up to
``_sdk_att_mtu`` (247 when unset); discovers every service, characteristic
and descriptor (``get_services``). A connect that is cancelled or times out
takes back what it made (a pending connection is cancelled, a link that came
up is closed), so the same client can connect again; a link that still comes
up after that is closed at once (``transport_cache.HostDevice``).

Addresses: a scanned device carries its address type. For a text, "/P" and
"/R" suffixes give the type; a plain MAC takes the type that an advertisement
of it showed in this process, else a scan on this dongle looks for it (within
the connect's time limit) and fails with ``BleakDeviceNotFoundError``.

``_connection`` is the link's bumble connection seen through ``LinkView``,
whose ``data_length`` also answers to ``tx_octets``/``rx_octets``.

Stamps for the host's timing: ``_last_write_perf_ns`` (``time.perf_counter_ns``
just before a write, a start or a stop of notifications is handed to the
stack; left to the synchronised-write wrappers once they are installed on the
class) and ``_last_notify_perf_ns`` (taken as a value arrives, before its
callback runs).

Threads: one event loop (the dongle's) runs every method; notification
callbacks and the disconnected callback run synchronously on that loop's
thread. Every failure is raised as an exception.
"""
from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass
from typing import Any, Callable

from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.device import BLEDevice
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection
from bleak.exc import BleakDeviceNotFoundError, BleakError, BleakGATTProtocolError
from bumble import att, hci
from bumble.core import BaseBumbleError
from bumble.device import Peer
from bumble.gatt import GATT_CLIENT_CHARACTERISTIC_CONFIGURATION_DESCRIPTOR, Characteristic

from . import transport_cache
from .config import BumbleTransportCfg
from .scanner import uuid_text

logger = logging.getLogger(__name__)

DEFAULT_ATT_MTU = 23
TARGET_ATT_MTU = 247
CLEANUP_TIMEOUT_S = 2.0

_PROPERTY_NAMES = (
    (Characteristic.Properties.BROADCAST, "broadcast"),
    (Characteristic.Properties.READ, "read"),
    (Characteristic.Properties.WRITE_WITHOUT_RESPONSE, "write-without-response"),
    (Characteristic.Properties.WRITE, "write"),
    (Characteristic.Properties.NOTIFY, "notify"),
    (Characteristic.Properties.INDICATE, "indicate"),
    (Characteristic.Properties.AUTHENTICATED_SIGNED_WRITES, "authenticated-signed-writes"),
    (Characteristic.Properties.EXTENDED_PROPERTIES, "extended-properties"),
)


@dataclass(frozen=True)
class DataLength:
    """The LL data length of a link, under bumble's names and the short ones."""

    max_tx_octets: int
    max_tx_time: int
    max_rx_octets: int
    max_rx_time: int

    @property
    def tx_octets(self) -> int:
        return self.max_tx_octets

    @property
    def rx_octets(self) -> int:
        return self.max_rx_octets

    @property
    def tx_time(self) -> int:
        return self.max_tx_time

    @property
    def rx_time(self) -> int:
        return self.max_rx_time


class LinkView:
    """A bumble connection; every attribute is the connection's own except
    ``data_length``, which also answers to ``tx_octets`` and ``rx_octets``."""

    __slots__ = ("_link",)

    def __init__(self, link):
        object.__setattr__(self, "_link", link)

    @property
    def link(self):
        return self._link

    @property
    def data_length(self) -> DataLength:
        d = self._link.data_length
        return DataLength(d.max_tx_octets, d.max_tx_time, d.max_rx_octets, d.max_rx_time)

    def __getattr__(self, name):
        return getattr(self._link, name)

    def __setattr__(self, name, value):
        setattr(self._link, name, value)

    def __repr__(self):
        return f"LinkView({self._link!r})"


def _property_names(properties: int) -> list[str]:
    return [name for flag, name in _PROPERTY_NAMES if properties & flag]


def _gatt_error(error: Exception, what: str) -> Exception:
    if isinstance(error, att.ATT_Error):
        try:
            return BleakGATTProtocolError(error.error_code)
        except Exception:
            pass
    return BleakError(f"{what} failed: {type(error).__name__}: {error}")


class BleakClientBumble(BaseBleakClient):
    """A bleak client on one dongle; ``cfg`` names the dongle's transport."""

    def __init__(self, address_or_ble_device: BLEDevice | str, services=None, *,
                 cfg: BumbleTransportCfg | str | None = None, host_mode: bool = True, **kwargs):
        disconnected_callback = kwargs.pop("disconnected_callback", None)
        timeout = kwargs.pop("timeout", 10.0)
        super().__init__(address_or_ble_device, disconnected_callback=disconnected_callback, timeout=timeout)
        if cfg is None:
            raise BleakError("BleakClientBumble needs cfg, the BumbleTransportCfg of its dongle")
        if not host_mode:
            raise BleakError("BleakClientBumble runs bumble's host on the dongle: host_mode must be true")
        self._cfg = cfg if isinstance(cfg, BumbleTransportCfg) else BumbleTransportCfg.from_spec(cfg)
        self._host_mode = True
        self._service_filter = list(services) if services else []
        if isinstance(address_or_ble_device, BLEDevice):
            details = address_or_ble_device.details
            self._target = details if isinstance(details, hci.Address) else None
            self._name = address_or_ble_device.name or ""
        else:
            self._target = None
            self._name = ""
        transport_cache.parse_address(self.address)  # a bad address fails here, not at connect
        self._transport = None
        self._transport_watch = None  # (the transport's terminated future, our callback on it)
        self._dev = None
        self._link = None  # bumble connection of the present link
        self._connection: LinkView | None = None
        self._peer: Peer | None = None
        self._connect_task: asyncio.Task | None = None
        self._looking_up = False  # a plain MAC's look-up scan runs
        self._attempt_link = None  # the link made by the running connect
        self._established = False  # connect() completed for the present link
        self._notify_callbacks: dict[int, Callable[[bytearray], None]] = {}
        self._subscribers: dict[int, Callable[[bytes], None]] = {}

    # -- properties ------------------------------------------------------------
    @property
    def name(self) -> str:
        return self._name or self.address.split("/", 1)[0].replace(":", "-")

    @property
    def mtu_size(self) -> int:
        link = self._link
        return link.att_mtu if link is not None else DEFAULT_ATT_MTU

    @property
    def is_connected(self) -> bool:
        return self._link is not None

    # -- link hooks (called by the client itself) ------------------------------
    def on_connection(self, connection) -> None:
        """The stack reports this client's link up."""
        logger.debug("link up: %s via %s, handle 0x%04X", self.address, self._cfg, connection.handle)

    def on_disconnection(self, reason) -> None:
        """The stack reports this client's link down: forget it and its watch on the transport, tell the owner."""
        established = self._established
        self._link = None
        self._connection = None
        self._peer = None
        self._established = False
        self._notify_callbacks.clear()
        self._subscribers.clear()
        self.services = None
        # However the link ended: a watch left on the shared transport would keep this client alive.
        self._unwatch_transport()
        logger.debug("link down: %s via %s, reason %s", self.address, self._cfg, reason)
        if established and self._disconnected_callback is not None:
            try:
                self._disconnected_callback()
            except Exception:
                logger.exception("disconnected callback of %s failed", self.address)

    def _on_link_down(self, link, reason) -> None:
        if self._link is link:
            self.on_disconnection(reason)

    def _on_transport_lost(self, device) -> None:
        # The dongle went away: its device is dead, and the stack will never
        # report the link down.
        if self._dev is not device:
            return
        self._dev = None
        self._transport = None
        link = self._link
        if link is not None:
            try:
                link.emit(link.EVENT_DISCONNECTION, hci.HCI_CONNECTION_TIMEOUT_ERROR)
            except Exception:
                logger.exception("link-down report of %s failed", self.address)

    # -- connect ---------------------------------------------------------------
    async def connect(self, pair: bool = False, **kwargs: Any) -> None:
        if pair:
            raise BleakError("pairing is not supported by the bumble backend")
        if self._link is not None and self._established:
            return
        if self._connect_task is not None:
            raise BleakError(f"a connect of {self.address} is already running")
        timeout = kwargs.get("timeout", self._timeout)
        self._connect_task = asyncio.current_task()
        self._looking_up = False
        self._attempt_link = None
        try:
            async with asyncio.timeout(timeout):
                await self._connect_steps()
        except TimeoutError as error:
            await self._abandon_connect()
            if self._looking_up:
                raise BleakDeviceNotFoundError(self.address, f"{self.address} was not found within {timeout} s") from error
            raise
        except BaseException:
            await self._abandon_connect()
            raise
        finally:
            self._connect_task = None
            if self._link is None:
                # No link: nothing for the watch to report (a later connect watches again).
                self._unwatch_transport()

    async def _connect_steps(self) -> None:
        device = await self._open_device()
        target = await self._resolve_target(device)
        link = await device.connect(target, own_address_type=hci.OwnAddressType.RANDOM, timeout=None)
        self._attempt_link = link
        self._link = link
        self._connection = LinkView(link)
        self._peer = Peer(link)
        link.on(link.EVENT_DISCONNECTION, lambda reason: self._on_link_down(link, reason))
        self.on_connection(link)
        await self._exchange_mtu()
        if self._link is not link:
            raise BleakError(f"{self.address}: link dropped while connecting")
        await self.get_services()
        if self._link is not link:
            raise BleakError(f"{self.address}: link dropped while connecting")
        self._established = True

    async def _open_device(self):
        transport = await transport_cache.acquire(self._cfg)
        if self._dev is not None and transport_cache.owns(self._cfg, transport, self._dev):
            if self._transport_watch is None:
                self._watch_transport(transport, self._dev)
            return self._dev
        device = transport_cache.make_device(self._cfg, transport)
        self._watch_transport(transport, device)
        await device.power_on()
        self._transport = transport
        self._dev = device
        return device

    def _watch_transport(self, transport, device) -> None:
        """Learns of the transport's loss while ``device`` is ours; one watch per client."""
        self._unwatch_transport()
        terminated = getattr(transport.source, "terminated", None)
        if isinstance(terminated, asyncio.Future):
            def on_lost(_future):
                self._on_transport_lost(device)

            terminated.add_done_callback(on_lost)
            self._transport_watch = (terminated, on_lost)

    def _unwatch_transport(self) -> None:
        # A reused transport lives for the process: a watch left on it would keep
        # this client and its device alive as long.
        watch, self._transport_watch = self._transport_watch, None
        if watch is not None:
            watch[0].remove_done_callback(watch[1])

    async def _resolve_target(self, device) -> hci.Address:
        if self._target is not None:
            return self._target
        mac, address_type = transport_cache.parse_address(self.address)
        if address_type is not None:
            return hci.Address(mac, address_type)
        known = transport_cache.known_address(mac)
        if known is not None:
            return known
        return await self._find_by_scan(device, mac)

    async def _find_by_scan(self, device, mac: str) -> hci.Address:
        found = asyncio.get_running_loop().create_future()

        def on_advertisement(advertisement):
            transport_cache.remember_address(advertisement.address)
            if advertisement.address.to_string(False) == mac and not found.done():
                found.set_result(advertisement.address)

        device.on("advertisement", on_advertisement)
        self._looking_up = True
        try:
            await device.start_scanning(filter_duplicates=False)
            address = await found
            self._looking_up = False
            return address
        finally:
            device.remove_listener("advertisement", on_advertisement)
            try:
                await device.stop_scanning()
            except Exception as error:
                logger.debug("stopping the look-up scan failed: %s", error)

    async def _exchange_mtu(self) -> None:
        target = getattr(self, "_sdk_att_mtu", TARGET_ATT_MTU)
        link, peer = self._link, self._peer
        if link is None or peer is None or link.att_mtu >= target:
            return
        try:
            await peer.request_mtu(target)
        except (BaseBumbleError, att.ATT_Error, asyncio.TimeoutError) as error:
            # The link still works at the smaller MTU.
            logger.warning("ATT MTU exchange with %s failed: %s", self.address, error)

    async def _abandon_connect(self) -> None:
        """Undoes a connect that did not complete, so that it can be retried."""
        link, device = self._attempt_link, self._dev
        self._attempt_link = None
        try:
            if link is not None:
                if self._link is link:  # still up: close it
                    self._established = False
                    await asyncio.wait_for(link.disconnect(), CLEANUP_TIMEOUT_S)
            elif device is not None:  # the connection may still be pending in the controller
                await asyncio.wait_for(
                    device.send_sync_command(hci.HCI_LE_Create_Connection_Cancel_Command()), CLEANUP_TIMEOUT_S)
        except Exception as error:  # best effort; the connect's own error is what counts
            logger.debug("undoing the connect of %s: %s", self.address, error)
        if self._link is link and link is not None:
            self.on_disconnection(hci.HCI_CONNECTION_TIMEOUT_ERROR)

    # -- disconnect --------------------------------------------------------------
    async def disconnect(self) -> None:
        link = self._link
        try:
            if link is not None:
                try:
                    await asyncio.wait_for(link.disconnect(), self._timeout)
                except Exception as error:
                    if self._link is link:
                        raise BleakError(f"disconnect from {self.address} failed: {error}") from error
        finally:
            if self._link is None:
                # A link still up keeps its watch: the transport's loss is how it would learn its end.
                self._unwatch_transport()
        await self._close_transport()

    async def _close_transport(self) -> None:
        """Drops the bumble device and closes the dongle's transport."""
        device, self._dev = self._dev, None
        transport, self._transport = self._transport, None
        if device is not None:
            try:
                await asyncio.wait_for(device.power_off(), CLEANUP_TIMEOUT_S)
            except Exception as error:
                logger.debug("power off of %s failed: %s", self._cfg, error)
        if transport is not None:
            await transport_cache.close(self._cfg, transport)

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        raise BleakError("pairing is not supported by the bumble backend")

    async def unpair(self) -> None:
        raise BleakError("pairing is not supported by the bumble backend")

    # -- services ------------------------------------------------------------------
    async def get_services(self, **kwargs: Any) -> BleakGATTServiceCollection:
        peer = self._require_peer()
        try:
            found = await peer.discover_services(self._service_filter)
            collection = BleakGATTServiceCollection()
            for service in found:
                await service.discover_characteristics()
                bleak_service = BleakGATTService(service, service.handle, uuid_text(service.uuid))
                collection.add_service(bleak_service)
                for characteristic in service.characteristics:
                    await characteristic.discover_descriptors()
                    bleak_char = BleakGATTCharacteristic(
                        characteristic, characteristic.handle, uuid_text(characteristic.uuid),
                        _property_names(characteristic.properties), lambda: self.mtu_size - 3, bleak_service)
                    collection.add_characteristic(bleak_char)
                    for descriptor in characteristic.descriptors:
                        collection.add_descriptor(
                            BleakGATTDescriptor(descriptor, descriptor.handle, uuid_text(descriptor.type), bleak_char))
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, "service discovery") from error
        self.services = collection
        return collection

    def _require_peer(self) -> Peer:
        if self._peer is None:
            raise BleakError(f"{self.address}: not connected")
        return self._peer

    # -- GATT operations -------------------------------------------------------------
    def _stamp_write(self) -> None:
        # Once the synchronised-write wrappers are on the class they own this stamp.
        if not getattr(type(self), "_trivox_sync_gate_patched", False):
            self._last_write_perf_ns = time.perf_counter_ns()

    async def read_gatt_char(self, characteristic: BleakGATTCharacteristic, *, use_cached: bool = False,
                             **kwargs: Any) -> bytearray:
        peer = self._require_peer()
        try:
            return bytearray(await peer.gatt_client.read_value(characteristic.handle))
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, f"read of {characteristic.uuid}") from error

    async def read_gatt_descriptor(self, descriptor: BleakGATTDescriptor, *, use_cached: bool = False,
                                   **kwargs: Any) -> bytearray:
        peer = self._require_peer()
        try:
            return bytearray(await peer.gatt_client.read_value(descriptor.handle))
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, f"read of descriptor {descriptor.uuid}") from error

    async def write_gatt_char(self, characteristic: BleakGATTCharacteristic, data, response: bool) -> None:
        peer = self._require_peer()
        self._stamp_write()
        try:
            await peer.gatt_client.write_value(characteristic.handle, bytes(data), with_response=response)
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, f"write of {characteristic.uuid}") from error

    async def write_gatt_descriptor(self, descriptor: BleakGATTDescriptor, data) -> None:
        peer = self._require_peer()
        try:
            await peer.gatt_client.write_value(descriptor.handle, bytes(data), with_response=True)
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, f"write of descriptor {descriptor.uuid}") from error

    def __notify_handler(self, characteristic: BleakGATTCharacteristic, value) -> None:
        """Every notified or indicated value passes here, on the loop thread."""
        if not getattr(type(self), "_trivox_precise_ts_patched", False):
            self._last_notify_perf_ns = time.perf_counter_ns()
        callback = self._notify_callbacks.get(characteristic.handle)
        if callback is not None:
            callback(bytearray(value))

    async def start_notify(self, characteristic: BleakGATTCharacteristic, callback, **kwargs: Any) -> None:
        peer = self._require_peer()
        proxy = characteristic.obj
        if not proxy.properties & (Characteristic.Properties.NOTIFY | Characteristic.Properties.INDICATE):
            raise BleakError(f"characteristic {characteristic.uuid} can neither notify nor indicate")
        if proxy.get_descriptor(GATT_CLIENT_CHARACTERISTIC_CONFIGURATION_DESCRIPTOR) is None:
            raise BleakError(f"characteristic {characteristic.uuid} has no client configuration descriptor")
        old = self._subscribers.pop(characteristic.handle, None)

        def subscriber(value, characteristic=characteristic):
            self.__notify_handler(characteristic, value)

        self._notify_callbacks[characteristic.handle] = callback
        self._subscribers[characteristic.handle] = subscriber
        self._stamp_write()
        try:
            if old is not None:
                await peer.gatt_client.unsubscribe(proxy, old)
            await peer.gatt_client.subscribe(proxy, subscriber, prefer_notify=True)
        except (BaseBumbleError, att.ATT_Error) as error:
            self._notify_callbacks.pop(characteristic.handle, None)
            self._subscribers.pop(characteristic.handle, None)
            raise _gatt_error(error, f"subscription to {characteristic.uuid}") from error
        except BaseException:
            self._notify_callbacks.pop(characteristic.handle, None)
            self._subscribers.pop(characteristic.handle, None)
            raise

    async def stop_notify(self, characteristic: BleakGATTCharacteristic) -> None:
        peer = self._require_peer()
        subscriber = self._subscribers.pop(characteristic.handle, None)
        self._notify_callbacks.pop(characteristic.handle, None)
        self._stamp_write()
        try:
            await peer.gatt_client.unsubscribe(characteristic.obj, subscriber, force=True)
        except (BaseBumbleError, att.ATT_Error) as error:
            raise _gatt_error(error, f"unsubscription from {characteristic.uuid}") from error
