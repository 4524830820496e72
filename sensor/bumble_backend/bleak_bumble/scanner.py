"""bleak's scanner over a dongle driven by bumble.

    scanner = BleakScanner(detection_callback=cb, backend=BleakScannerBumble,
                           cfg=BumbleTransportCfg.from_spec("usb:1-2"), host_mode=True)
    await scanner.start()      # opens the dongle (or reuses its open transport)
    ...
    await scanner.stop()       # stops scanning and closes the dongle's transport

Threads: construct, start and stop on one event loop; the detection callback
runs synchronously on that loop's thread, once per advertisement report.
"""
from __future__ import annotations

import logging
import uuid as uuid_mod
from typing import Any

from bleak.backends.device import BLEDevice
from bleak.backends.scanner import AdvertisementData, BaseBleakScanner
from bleak.exc import BleakError
from bumble.core import AdvertisingData

from . import transport_cache
from .config import BumbleTransportCfg

logger = logging.getLogger(__name__)


class BumbleBLEDevice(BLEDevice):
    """A scanned device; also carries the RSSI of its latest advertisement."""

    __slots__ = ("rssi",)

    def __init__(self, address: str, name: str | None, details: Any, rssi: int | None = None):
        super().__init__(address, name, details)
        self.rssi = rssi


def uuid_text(uuid) -> str:
    """bumble UUID -> bleak's lower-case 128-bit text."""
    return str(uuid_mod.UUID(bytes=bytes(reversed(uuid.to_bytes(force_128=True)))))


_UUID_LISTS = (
    AdvertisingData.COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    AdvertisingData.INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    AdvertisingData.COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS,
    AdvertisingData.INCOMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS,
    AdvertisingData.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
    AdvertisingData.INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
)
_SERVICE_DATA = (
    AdvertisingData.SERVICE_DATA_16_BIT_UUID,
    AdvertisingData.SERVICE_DATA_32_BIT_UUID,
    AdvertisingData.SERVICE_DATA_128_BIT_UUID,
)


def advertisement_data(advertisement) -> AdvertisementData:
    data = advertisement.data
    name = data.get(AdvertisingData.COMPLETE_LOCAL_NAME) or data.get(AdvertisingData.SHORTENED_LOCAL_NAME)
    uuids: list[str] = []
    for ad_type in _UUID_LISTS:
        for entry in data.get_all(ad_type):
            for uuid in entry:
                text = uuid_text(uuid)
                if text not in uuids:
                    uuids.append(text)
    manufacturer = {company: bytes(payload) for company, payload in data.get_all(AdvertisingData.MANUFACTURER_SPECIFIC_DATA)}
    service_data = {uuid_text(uuid): bytes(payload) for ad_type in _SERVICE_DATA for uuid, payload in data.get_all(ad_type)}
    return AdvertisementData(
        local_name=name,
        manufacturer_data=manufacturer,
        service_data=service_data,
        service_uuids=uuids,
        tx_power=data.get(AdvertisingData.TX_POWER_LEVEL),
        rssi=advertisement.rssi,
        platform_data=(advertisement,),
    )


class BleakScannerBumble(BaseBleakScanner):
    """Scans on one dongle; ``cfg`` names the dongle's transport."""

    def __init__(self, detection_callback=None, service_uuids=None, scanning_mode: str = "active", *,
                 cfg: BumbleTransportCfg | str | None = None, host_mode: bool = True, **kwargs):
        super().__init__(detection_callback, service_uuids)
        if cfg is None:
            raise BleakError("BleakScannerBumble needs cfg, the BumbleTransportCfg of its dongle")
        if not host_mode:
            raise BleakError("BleakScannerBumble runs bumble's host on the dongle: host_mode must be true")
        self._cfg = cfg if isinstance(cfg, BumbleTransportCfg) else BumbleTransportCfg.from_spec(cfg)
        self._host_mode = True
        if scanning_mode not in ("active", "passive"):
            raise BleakError(f"unknown scanning mode {scanning_mode!r}")
        self._active = scanning_mode == "active"
        self._dev = None

    async def start(self) -> None:
        if self._dev is not None:
            raise BleakError("Scanner already started")
        transport = await transport_cache.acquire(self._cfg)
        device = transport_cache.make_device(self._cfg, transport)
        device.on("advertisement", self._on_advertisement)
        try:
            await device.power_on()
            await device.start_scanning(active=self._active, filter_duplicates=False)
        except BaseException:
            try:
                await device.power_off()
            except Exception:
                pass
            raise
        self.seen_devices = {}
        self._dev = device

    async def stop(self) -> None:
        device = self._dev
        if device is None:
            raise BleakError("Scanner not started")
        await device.stop_scanning()
        await device.power_off()
        self._dev = None
        await transport_cache.close(self._cfg)

    def _on_advertisement(self, advertisement) -> None:
        if self._dev is None:
            return
        try:
            address = advertisement.address
            transport_cache.remember_address(address)
            adv = advertisement_data(advertisement)
            if not self.is_allowed_uuid(adv.service_uuids):
                return
            key = address.to_string(with_type_qualifier=False)
            device = self.seen_devices.get(key, (None,))[0]
            if device is None:
                device = BumbleBLEDevice(str(address), adv.local_name, address, adv.rssi)
            else:
                device.name = adv.local_name or device.name
                device.rssi = adv.rssi
            self.seen_devices[key] = (device, adv)
            self.call_detection_callbacks(device, adv)
        except Exception:
            # The stack's event dispatch must not be broken by one report.
            logger.exception("advertisement handling failed")
