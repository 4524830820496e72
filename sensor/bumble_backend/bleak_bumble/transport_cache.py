"""Open transports, the bumble devices on them, and what we know of peer addresses.

``transports`` maps the text of a transport configuration (the dongle spec,
"usb:1-2.3", "tcp-client:127.0.0.1:9001") to the open bumble transport; an
entry found closed, closing or lost is replaced by a freshly opened transport.
One transport carries one bumble host at a time: a new ``Device`` on it takes
the HCI stream over, which is why a dongle serves one scan or one connection
at a time.

Closing: ``close_transport`` is the one owner of every transport's close, and
every path that closes one asks it (a client's disconnect and a scanner's stop
through ``close``, the engine's discard of a departed dongle and its
shutdown). The first ask closes; a later one, from any loop and in any order,
awaits that close, or returns at once as it ended: a second close of a USB
transport releases its interface on a closed handle. An entry stays in the map
until its close ended, so a shutdown that closes from the map finds a close
under way and awaits it instead of missing it.

Addresses: bumble needs an LE address's type. A text "XX:..:XX/P" is public,
"/R" random; a plain MAC takes the type last seen in an advertisement of it
(any scanner of this process, or the client's own look-up scan).

Threads: a transport and its devices belong to the event loop that opened the
transport (recorded on it as ``_sdk_owner_loop`` and ``_sdk_owner_thread``
when it is opened), which also runs its close, whoever asks; the maps are only
changed on loop threads, one operation at a time per dongle (the dongle pool
leases each dongle to one user). A transport's close state (``_sdk_close``) is
set under ``_close_lock``, so two loops asking at once make one close.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import threading

from bumble import hci
from bumble.device import Device
from bumble.transport import open_transport

from .config import BumbleTransportCfg, TransportScheme

logger = logging.getLogger(__name__)

transports: dict = {}

CLOSE_TIMEOUT_S = 6.0
_DEVICE_NAME = "bleak-bumble"

_owners: dict[str, tuple] = {}  # transport key -> (transport, the device whose host has its HCI stream)
_address_types: dict[str, hci.AddressType] = {}
_address_lock = threading.Lock()
_close_lock = threading.Lock()


def _open_name(cfg: BumbleTransportCfg) -> str:
    if cfg.args is None and cfg.scheme in (TransportScheme.USB, TransportScheme.PYUSB):
        return f"{cfg.scheme.value}:0"  # the first dongle of that kind
    return str(cfg)


def _alive(transport) -> bool:
    """False once the transport's close was asked, or it was closed (a USB source says so) or lost
    its far end."""
    if getattr(transport, "_sdk_close", None) is not None:
        return False
    source = getattr(transport, "source", None)
    if getattr(source, "closed", False) is True:
        return False
    terminated = getattr(source, "terminated", None)
    return not (isinstance(terminated, asyncio.Future) and terminated.done())


async def acquire(cfg: BumbleTransportCfg):
    """The open transport of ``cfg``; opened (and registered) when there is none."""
    key = str(cfg)
    transport = transports.get(key)
    if transport is not None:
        if _alive(transport):
            return transport
        # Its far end went away: forget it and open anew.
        if transports.get(key) is transport:
            del transports[key]
        _owners.pop(key, None)
    transport = await open_transport(_open_name(cfg))
    # Recorded at open: whoever closes it later, even after nothing but a failed
    # connect, must close it on this loop.
    transport._sdk_owner_loop = asyncio.get_running_loop()
    transport._sdk_owner_thread = threading.current_thread().name
    transports[key] = transport
    return transport


async def close(cfg: BumbleTransportCfg, transport=None) -> None:
    """Closes the transport of ``cfg`` (bounded), once whoever else asks, then takes it out of the
    map; nothing when ``transport`` is given and is not the map's."""
    key = str(cfg)
    current = transports.get(key)
    if current is None or (transport is not None and current is not transport):
        return
    _owners.pop(key, None)
    try:
        await close_transport(current)
    except Exception as error:
        logger.warning("closing transport %s failed: %s", key, error)
    finally:
        if transports.get(key) is current:
            transports.pop(key, None)


async def close_transport(transport, timeout: float | None = None) -> None:
    """Closes ``transport`` once, on the loop that opened it, bounded by ``timeout``
    (``CLOSE_TIMEOUT_S`` when None, and never more); raises what ended the close.

    The first ask closes. A later ask awaits that close, up to its own
    bound, and ends as it ended; it never closes again, also when that close
    failed or was cut short.
    """
    bound = CLOSE_TIMEOUT_S if timeout is None else min(timeout, CLOSE_TIMEOUT_S)
    with _close_lock:
        ended = getattr(transport, "_sdk_close", None)
        first = ended is None
        if first:
            ended = concurrent.futures.Future()
            ended.set_running_or_notify_cancel()  # it ends with the close, never by a cancel
            transport._sdk_close = ended
    if not first:
        # Shielded: an asker that gives up must not cut the close short for the others.
        await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(ended)), bound)
        return
    try:
        await _close_on_its_loop(transport, bound)
    except BaseException as error:
        # A cancel of the first asker cuts the close short; the others learn that, not a cancel.
        cut = isinstance(error, asyncio.CancelledError)
        ended.set_exception(asyncio.TimeoutError("close cut short") if cut else error)
        raise
    ended.set_result(None)


def close_failure(transport) -> BaseException | None:
    """Why ``transport`` is not closed: None once its close ended well, else the error that ended
    it (TimeoutError while it still runs)."""
    ended = getattr(transport, "_sdk_close", None)
    if ended is None:
        return RuntimeError("no close was asked")
    if not ended.done():
        return asyncio.TimeoutError("close still running")
    return ended.exception()


async def _close_on_its_loop(transport, bound: float) -> None:
    # A TCP transport belongs to its dongle's loop: closed from another thread, it
    # would touch that loop's selector unsafely.
    async def bounded_close():
        await asyncio.wait_for(transport.close(), bound)

    owner = getattr(transport, "_sdk_owner_loop", None)
    running = asyncio.get_running_loop()
    if isinstance(owner, asyncio.AbstractEventLoop) and owner is not running and owner.is_running():
        coro = bounded_close()
        try:
            future = asyncio.run_coroutine_threadsafe(coro, owner)
        except BaseException:
            coro.close()
            raise
        await asyncio.wait_for(asyncio.wrap_future(future), bound)
    else:
        await bounded_close()


class HostDevice(Device):
    """bumble's device, except that a link it did not ask for (one that comes up
    after its connect was cancelled) is closed at once instead of upsetting the
    stack's bookkeeping, which expects every central link to have a connect."""

    def on_le_connection(self, connection_handle, peer_address, self_resolvable_address, peer_resolvable_address,
                         role, *args, **kwargs):
        if role == hci.Role.CENTRAL and self.connect_own_address_type is None:
            logger.info("closing a link to %s that no connect waits for", peer_address)
            asyncio.get_running_loop().create_task(self._close_unwanted(connection_handle))
            return
        super().on_le_connection(connection_handle, peer_address, self_resolvable_address, peer_resolvable_address,
                                 role, *args, **kwargs)

    async def _close_unwanted(self, connection_handle: int) -> None:
        try:
            await asyncio.wait_for(self.send_async_command(hci.HCI_Disconnect_Command(
                connection_handle=connection_handle, reason=hci.HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR)),
                CLOSE_TIMEOUT_S)
        except Exception as error:
            logger.warning("closing an unwanted link failed: %s", error)


def make_device(cfg: BumbleTransportCfg, transport) -> Device:
    """A new bumble device on the transport, with a fresh static random address.

    Each device gets its own address: controllers that share a link tell
    their links apart by it.
    """
    device = HostDevice.with_hci(_DEVICE_NAME, hci.Address.generate_static_address(), transport.source, transport.sink)
    _owners[str(cfg)] = (transport, device)
    return device


def owns(cfg: BumbleTransportCfg, transport, device: Device | None) -> bool:
    """True when ``device`` still has the HCI stream of ``cfg``'s open transport."""
    key = str(cfg)
    owner = _owners.get(key)
    return device is not None and transports.get(key) is transport and owner == (transport, device)


# -- addresses ---------------------------------------------------------------

def mac_of(text: str) -> str:
    return str(text).split("/", 1)[0].strip().upper()


def remember_address(address: hci.Address) -> None:
    with _address_lock:
        _address_types[address.to_string(with_type_qualifier=False)] = address.address_type


def known_address(mac: str) -> hci.Address | None:
    with _address_lock:
        address_type = _address_types.get(mac_of(mac))
    return None if address_type is None else hci.Address(mac_of(mac), address_type)


def parse_address(text: str) -> tuple[str, hci.AddressType | None]:
    """(MAC, type or None when the text does not say) of an address text."""
    mac, _, suffix = str(text).strip().partition("/")
    mac = mac.strip().upper()
    if len(mac) != 17 or mac.count(":") != 5:
        raise ValueError(f"not a Bluetooth address: {text!r}")
    try:
        bytes.fromhex(mac.replace(":", ""))
    except ValueError:
        raise ValueError(f"not a Bluetooth address: {text!r}") from None
    suffix = suffix.strip().upper()
    if suffix in ("P", "PUBLIC"):
        return mac, hci.Address.PUBLIC_DEVICE_ADDRESS
    if suffix in ("R", "RANDOM"):
        return mac, hci.Address.RANDOM_DEVICE_ADDRESS
    if suffix:
        raise ValueError(f"unknown address type suffix in {text!r}")
    return mac, None
