"""Adjustments of bumble and of our bleak backend for the sensors, and the
synchronised write gate.

`kestrom._apply_bumble_patches` runs the ten step functions of this module
once per process, in the order of `kestrom._PATCH_STEPS`, when the dongle stack
is chosen. A step imports its target when it runs, returns at once when the
target carries its `_trivox_..._patched` marker, checks that every name it
replaces exists before it replaces any (so a step never half-applies on a
renamed target), keeps what its replacement calls through to in a closure
(`orig_...`), installs the replacements as class or module attributes and sets
its marker last. Attributes we put on outside objects begin with `_sdk_`.
Replacements catch the ordinary exception family only, so cancellation and
interpreter exit pass through.

Import this module through `kestrom`, which offers its public names. It takes
the log tag and the USB spec translation from `kestrom_usb`, never from kestrom.

Threads: the steps run on the thread that calls the set-up, one at a time. The
replacements run where the patched object is driven: a dongle's event-loop
thread for the host, its USB transport and the bleak client; any loop for a
transport's close; worker threads of a loop's default executor for the gate's
blocking wait. Log handlers run on whichever thread logs.
"""
import asyncio
import logging
import threading
import time

from . import kestrom_usb
from ._tolvar import Tolvar

# Dongle vendors that list LE Extended Create Connection but reject it.
_CLEAR_EXT_CREATE_VIDS = frozenset({0x10D7})

# Client connect adjustments.
_DEFAULT_ATT_MTU_TARGET = 247
_DISCOVERY_PAUSE_S = 0.4

# Bounded close of a USB transport.
_USB_TERMINATE_TIMEOUT_S = 1.0
_USB_EVENT_THREAD_JOIN_S = 2.0

# Connection parameters: 6 x 1.25 ms = 7.5 ms, and the pause before our update.
_MIN_INTERVAL_UNITS = 6
_DEFAULT_INTERVAL_MS = 7.5
_DEFAULT_MAX_LATENCY = 0
_DEFAULT_SUPERVISION_TIMEOUT_MS = 3000
_PARAM_UPDATE_DELAY_S = 0.3

_SYNC_GATE_TIMEOUT_S = 5.0


def _log_d(msg, mac=None):
    Tolvar.d(kestrom_usb._TAG, msg, mac=mac)


def _log_i(msg, mac=None):
    Tolvar.i(kestrom_usb._TAG, msg, mac=mac)


def _log_w(msg, mac=None):
    Tolvar.w(kestrom_usb._TAG, msg, mac=mac)


def _client_module():
    from .bleak_bumble import client

    return client


def _require(target, *names):
    """Raises AttributeError naming the first of `names` that `target` lacks."""
    for name in names:
        if not hasattr(target, name):
            owner = getattr(target, "__qualname__", None) or getattr(target, "__name__", repr(target))
            module = getattr(target, "__module__", None)
            if module and not owner.startswith(module):
                owner = module + "." + owner
            raise AttributeError(f"{owner} has no attribute {name!r}")


def _ms_since(t0):
    return f"{round((time.monotonic() - t0) * 1000)}"


# -- 1: host reset and local commands ------------------------------------------


def _patch_bumble_host_reset():
    """After every reset, hide LE Extended Create Connection from dongles that
    reject it; answer Read Local Extended Features in the host (malformed on
    some dongles, and BLE needs none of its classic features)."""
    from bumble import hci
    from bumble.host import Host

    if getattr(Host, "_trivox_reset_patched", False):
        return
    _require(Host, "reset", "send_sync_command")
    _require(
        hci,
        "HCI_SUPPORTED_COMMANDS_MASKS",
        "HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND",
        "HCI_Read_Local_Extended_Features_Command",
        "HCI_Read_Local_Extended_Features_ReturnParameters",
        "HCI_SUCCESS",
    )
    clear_vids = _CLEAR_EXT_CREATE_VIDS
    orig_reset = Host.reset
    clear_mask = hci.HCI_SUPPORTED_COMMANDS_MASKS.get(hci.HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND, 0)
    features_command = hci.HCI_Read_Local_Extended_Features_Command
    features_reply = hci.HCI_Read_Local_Extended_Features_ReturnParameters
    success = hci.HCI_SUCCESS

    async def patched_reset(self, *args, **kwargs):
        await orig_reset(self, *args, **kwargs)
        meta = getattr(self, "hci_metadata", None) or {}
        if clear_mask and meta.get("vendor_id") in clear_vids and self.local_supported_commands & clear_mask:
            self.local_supported_commands = self.local_supported_commands & ~clear_mask

    Host.reset = patched_reset
    orig_send_sync_command = Host.send_sync_command

    async def patched_send_sync_command(self, command, *args, **kwargs):
        if isinstance(command, features_command):
            return features_reply(
                status=success,
                page_number=command.page_number,
                maximum_page_number=command.page_number,
                extended_lmp_features=bytes(8),
            )
        return await orig_send_sync_command(self, command, *args, **kwargs)

    Host.send_sync_command = patched_send_sync_command
    Host._trivox_reset_patched = True


# -- 2: client connect adjustments ---------------------------------------------


def _address_to_log_mac(address):
    """The MAC under which a line about `address` is logged, or None."""
    if not address:
        return None
    text = str(address).split("/", 1)[0].strip().upper()
    return text if len(text) == 17 else None


def _format_conn_handle(handle):
    """HCI connection handle as log text: 64 -> "0x0040"; "?" for a non-integer."""
    if isinstance(handle, int):
        return f"0x{handle:04X}"
    return "?"


def _patch_bumble_client_connect():
    """Connect and link logs, an ATT MTU
    exchange up to 247 (or `_sdk_att_mtu`) and a pause before discovery, for
    sensors that answer nothing while their ATT server is not up yet."""
    BleakClientBumble = _client_module().BleakClientBumble

    if getattr(BleakClientBumble, "_trivox_mtu_patched", False):
        return
    _require(BleakClientBumble, "connect", "on_connection", "on_disconnection", "get_services")
    orig_connect = BleakClientBumble.connect
    orig_on_connection = BleakClientBumble.on_connection
    orig_on_disconnection = BleakClientBumble.on_disconnection

    async def patched_connect(self, *args, **kwargs):
        address = getattr(self, "address", None)
        mac = _address_to_log_mac(address)
        connect_t0 = time.monotonic()
        where = f"{self.address} via {self._cfg}"
        _log_i("bumble connect start: " + where, mac=mac)
        try:
            await orig_connect(self, *args, **kwargs)
        except Exception as exc:
            _log_w(f"bumble connect failed: {where}, {type(exc).__name__}: {exc}, {_ms_since(connect_t0)}ms", mac=mac)
            raise
        conn = getattr(self, "_connection", None)
        params = getattr(conn, "parameters", None)
        conn_params_text = ""
        if all(hasattr(params, name) for name in ("connection_interval", "peripheral_latency", "supervision_timeout")):
            conn_params_text = (
                f", conn_params={params.connection_interval}ms/latency {params.peripheral_latency}"
                f"/timeout {params.supervision_timeout}ms"
            )
        handle = _format_conn_handle(getattr(self, "_sdk_link_handle", None))
        mtu = getattr(conn, "att_mtu", "?") if conn is not None else "?"
        name = repr(getattr(self, "_name", ""))
        _log_i(
            f"bumble connect done: {where}, handle={handle}, att_mtu={mtu}, peer_name={name}"
            f"{conn_params_text}, {_ms_since(connect_t0)}ms",
            mac=mac,
        )
        try:
            peer = getattr(self, "_peer", None)
            conn = getattr(self, "_connection", None)
            target = getattr(self, "_sdk_att_mtu", _DEFAULT_ATT_MTU_TARGET)
            if peer is not None and conn is not None and conn.att_mtu < target:
                _log_d(f"ATT MTU exchange start: {where}, current={conn.att_mtu}, target={target}", mac=mac)
                t0 = time.monotonic()
                await peer.request_mtu(target)
                _log_i(f"ATT MTU exchanged: {where}, mtu={conn.att_mtu}, {_ms_since(t0)}ms", mac=mac)
        except Exception as exc:
            _log_w(f"bumble MTU exchange failed: {where}: {exc}", mac=mac)

    def patched_on_connection(self, connection):
        orig_on_connection(self, connection)
        try:
            mac = _address_to_log_mac(getattr(self, "address", None))
            handle = getattr(connection, "handle", None)
            self._sdk_link_handle = handle
            self._sdk_link_up_ts = time.monotonic()
            _log_i(f"HCI link up: {self.address} via {self._cfg}, handle={_format_conn_handle(handle)}", mac=mac)
        except Exception:
            pass

    def patched_on_disconnection(self, reason):
        try:
            mac = _address_to_log_mac(getattr(self, "address", None))
            handle = getattr(self, "_sdk_link_handle", None)
            up = getattr(self, "_sdk_link_up_ts", None)
            lived = "" if up is None else f", link lived {time.monotonic() - up:.1f}s"
            try:
                from bumble import hci

                reason_text = f"0x{reason:02X} ({hci.HCI_Constant.error_name(reason)})"
            except Exception:
                reason_text = str(reason)
            _log_w(
                f"HCI link down: {self.address} via {self._cfg}, handle={_format_conn_handle(handle)}, "
                f"reason={reason_text}{lived}",
                mac=mac,
            )
        except Exception:
            pass
        orig_on_disconnection(self, reason)

    BleakClientBumble.connect = patched_connect
    BleakClientBumble.on_connection = patched_on_connection
    BleakClientBumble.on_disconnection = patched_on_disconnection
    orig_get_services = BleakClientBumble.get_services

    async def patched_get_services(self, *args, **kwargs):
        mac = _address_to_log_mac(getattr(self, "address", None))
        await asyncio.sleep(_DISCOVERY_PAUSE_S)
        where = f"{self.address} via {self._cfg}"
        _log_d("GATT service discovery start: " + where, mac=mac)
        t0 = time.monotonic()
        services = await orig_get_services(self, *args, **kwargs)
        found = getattr(services, "services", None)
        count = len(found) if found else 0
        _log_i(f"GATT service discovery done: {where}, services={count}, {_ms_since(t0)}ms", mac=mac)
        return services

    BleakClientBumble.get_services = patched_get_services
    if hasattr(BleakClientBumble, "_exchange_mtu"):
        # Our client exchanges the MTU itself right at link-up, before the pause:
        # a sensor whose ATT server starts late drops that request and the
        # connect stalls for the whole GATT timeout. The exchange above, after
        # discovery, takes its place.
        async def no_early_exchange(self, *args, **kwargs):
            return None

        BleakClientBumble._exchange_mtu = no_early_exchange
    BleakClientBumble._trivox_mtu_patched = True


# -- 3 and 4: USB transport resolution and bounded close -----------------------


def _patch_bumble_usb_spec_resolution():
    """Open model-and-index USB specs by slot, so that with two dongles of one
    model the index follows the slots and not libusb's enumeration order."""
    import bumble.transport.usb as usb_module

    if getattr(usb_module, "_trivox_spec_patched", False):
        return
    _require(usb_module, "open_usb_transport")
    orig_open = usb_module.open_usb_transport

    async def patched_open_usb_transport(spec):
        resolved = kestrom_usb._translate_usb_spec_to_topology(spec)
        if resolved != spec:
            _log_d(f"open USB transport: usb:{spec} -> usb:{resolved}")
        try:
            return await orig_open(resolved)
        except Exception as exc:
            _log_w(f"open USB transport failed: usb:{spec} (resolved usb:{resolved}): {exc}")
            raise

    usb_module.open_usb_transport = patched_open_usb_transport
    usb_module._trivox_spec_patched = True


def _usb_device_label(transport):
    try:
        device = transport.device
        return f"{device.getVendorID():04x}:{device.getProductID():04x}"
    except Exception:
        return "?"


def _patch_bumble_usb_close():
    """Close a USB transport with every wait bounded, from any loop.

    bumble's own close waits without limit for the endpoints and the USB event
    thread; a dongle pulled out mid-transfer then hangs the shutdown.
    """
    from bumble.transport.usb import UsbTransport

    if getattr(UsbTransport, "_trivox_close_patched", False):
        return
    _require(UsbTransport, "close")

    async def patched_close(self):
        label = _usb_device_label(self)
        loop = asyncio.get_running_loop()
        owner_loop = getattr(self, "_sdk_owner_loop", None)
        cross = owner_loop is not None and owner_loop is not loop
        _log_d(
            f"bumble USB close start: usb:{label}, cross_loop={cross}, loop={id(loop)}, "
            f"owner_loop={None if owner_loop is None else id(owner_loop)}, "
            f"owner_thread={getattr(self, '_sdk_owner_thread', None)}, thread={threading.current_thread().name}"
        )
        t0 = time.monotonic()
        self.source.close()
        self.sink.close()
        terminate_limit = _USB_TERMINATE_TIMEOUT_S
        for index, endpoint in enumerate((self.source, self.sink)):
            t = time.monotonic()
            try:
                await asyncio.wait_for(endpoint.terminate(), terminate_limit)
                _log_d(f"bumble USB close: endpoint[{index}] terminate done in {time.monotonic() - t:.3f}s")
            except asyncio.TimeoutError:
                _log_w(f"bumble USB close: endpoint[{index}] terminate timeout ({terminate_limit:g}s), continuing close")
            except Exception as exc:
                _log_d(f"bumble USB close: endpoint[{index}] terminate failed fast: {exc}")
        with self.lock:
            self.event_loop_should_exit = True
        try:
            self.context.interruptEventHandler()
        except Exception:
            pass
        join_limit = _USB_EVENT_THREAD_JOIN_S
        try:
            await loop.run_in_executor(None, self.event_thread.join, join_limit)
        except Exception:
            pass
        if self.event_thread.is_alive():
            _log_w(f"bumble USB close: event thread still alive after {join_limit:g}s join")
            # libusb frees what the thread may still be using: a leak is the safe side.
            _log_w(f"bumble USB close: usb:{label} device and context left open while the event thread runs")
            return
        try:
            self.device.releaseInterface(self.acl_interface.getNumber())
            if self.sco_interface:
                self.device.releaseInterface(self.sco_interface.getNumber())
            self.device.close()
            self.context.close()
            _log_d(f"bumble USB close done: usb:{label}, total {time.monotonic() - t0:.3f}s")
        except Exception as exc:
            _log_w(f"bumble USB close cleanup failed: {exc}")

    UsbTransport.close = patched_close
    UsbTransport._trivox_close_patched = True


# -- 5: transport reuse --------------------------------------------------------


def _patch_bumble_transport_reuse():
    """A scanner's stop and a client's transport close leave the dongle's
    transport open for the next scan or connection on it; only the bumble
    device on it is stopped or dropped."""
    from .bleak_bumble.client import BleakClientBumble
    from .bleak_bumble.scanner import BleakScannerBumble

    if getattr(BleakScannerBumble, "_trivox_reuse_patched", False):
        return
    _require(BleakScannerBumble, "stop")
    _require(BleakClientBumble, "_close_transport")

    async def patched_scanner_stop(self):
        if self._dev is None:
            raise RuntimeError("Scanner not started")
        await self._dev.stop_scanning()
        await self._dev.power_off()
        self._dev = None

    async def patched_close_transport(self):
        self._dev = None

    BleakScannerBumble.stop = patched_scanner_stop
    BleakClientBumble._close_transport = patched_close_transport
    BleakScannerBumble._trivox_reuse_patched = True


# -- 6: connection parameters --------------------------------------------------


def _patch_bumble_connection_params():
    """Ask for 7.5 ms links; accept a sensor's parameter request as central,
    then impose 7.5 ms again with the sensor's latency and timeout."""
    import asyncio as _asyncio

    from bumble import hci
    from bumble.device import ConnectionParametersPreferences
    from bumble.l2cap import (
        L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT,
        L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT,
        ChannelManager,
        L2CAP_Connection_Parameter_Update_Response,
    )

    if getattr(ChannelManager, "_trivox_param_update_patched", False):
        return
    _require(ChannelManager, "on_l2cap_connection_parameter_update_request")
    _require(ConnectionParametersPreferences, "default")
    _require(hci, "HCI_LE_Connection_Update_Command", "Role")
    interval_units = _MIN_INTERVAL_UNITS
    ConnectionParametersPreferences.default = ConnectionParametersPreferences(
        connection_interval_min=_DEFAULT_INTERVAL_MS,
        connection_interval_max=_DEFAULT_INTERVAL_MS,
        max_latency=_DEFAULT_MAX_LATENCY,
        supervision_timeout=_DEFAULT_SUPERVISION_TIMEOUT_MS,
    )

    def patched_on_param_update(self, connection, cid, request):
        if connection.role == hci.Role.CENTRAL:
            self.send_control_frame(
                connection,
                cid,
                L2CAP_Connection_Parameter_Update_Response(
                    identifier=request.identifier, result=L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT
                ),
            )

            def _issue_update():
                # The link may have closed meanwhile and its handle gone to a new one.
                device = getattr(connection, "device", None)
                if device is None or device.connections.get(connection.handle) is not connection:
                    return
                try:
                    self.host.send_command_sync(
                        hci.HCI_LE_Connection_Update_Command(
                            connection_handle=connection.handle,
                            connection_interval_min=interval_units,
                            connection_interval_max=interval_units,
                            max_latency=request.latency,
                            supervision_timeout=request.timeout,
                            min_ce_length=0,
                            max_ce_length=0,
                        )
                    )
                except Exception:
                    # The link keeps what the controller holds; changes that do
                    # happen are reported by the stack's own event.
                    pass

            _asyncio.get_running_loop().call_later(_PARAM_UPDATE_DELAY_S, _issue_update)
            return
        self.send_control_frame(
            connection,
            cid,
            L2CAP_Connection_Parameter_Update_Response(
                identifier=request.identifier, result=L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT
            ),
        )

    ChannelManager.on_l2cap_connection_parameter_update_request = patched_on_param_update
    ChannelManager._trivox_param_update_patched = True


# -- 7: notification without subscriber ----------------------------------------


def _patch_bumble_gatt_no_subscriber_log():
    """The stack's warning for a value nobody subscribed to, with the peer and
    the handle, so that it reaches the log of the sensor that sent it."""
    from bumble.gatt_client import Client, logger

    if getattr(Client, "_trivox_gatt_log_patched", False):
        return
    _require(Client, "on_att_handle_value_notification", "on_att_handle_value_indication", "send_confirmation")
    from bumble import att

    _require(att, "ATT_Handle_Value_Confirmation")

    def deliver(client, subscribers_map, message, lead):
        handle = message.attribute_handle
        subscribers = subscribers_map.get(handle, set())
        if not subscribers:
            logger.warning(f"{lead}{client.connection.peer_address}, handle=0x{handle:04X})")
        client.cache_value(handle, message.attribute_value)
        for subscriber in subscribers:
            if callable(subscriber):
                subscriber(message.attribute_value)
            else:
                subscriber.emit(subscriber.EVENT_UPDATE, message.attribute_value)

    def on_att_handle_value_notification(self, notification):
        deliver(self, self.notification_subscribers, notification, "!!! received notification with no subscriber (peer=")

    def on_att_handle_value_indication(self, indication):
        try:
            deliver(self, self.indication_subscribers, indication, "!!! received indication with no subscriber (peer=")
        finally:
            # Also when a subscriber failed: an unconfirmed indication stalls the
            # sensor's ATT channel until it drops the link 30 s later.
            self.send_confirmation(att.ATT_Handle_Value_Confirmation())

    Client.on_att_handle_value_notification = on_att_handle_value_notification
    Client.on_att_handle_value_indication = on_att_handle_value_indication
    Client._trivox_gatt_log_patched = True


# -- 8: synchronised write gate ------------------------------------------------


class SyncWriteGate:
    """Rendezvous of the start (or stop) calls of several sensors, each on its
    own dongle loop: the last arrival releases them all, so their writes leave
    together. A device that never arrives holds the others for `timeout`
    seconds, counted from each one's own arrival.

        gate = SyncWriteGate(len(clients))
        for client in clients:
            arm_sync_write_gate(client, gate, ("write", SET_DATA_NOTIF_SWITCH))
        await asyncio.gather(*(start(client) for client in clients))

    A released gate stays open: use a new one for the next operation.

    Threads: arrivals come from the threads of different loops; `_lock` guards
    the count and the release decision only, the wait blocks a worker thread of
    the arriving loop's default executor, never the loop.
    """

    def __init__(self, parties, timeout=_SYNC_GATE_TIMEOUT_S):
        self._parties = parties
        self._timeout = timeout
        self._ready = 0
        self._lock = threading.Lock()
        self._go = threading.Event()

    @property
    def parties(self):
        return self._parties

    async def arrive_and_wait(self):
        with self._lock:
            self._ready += 1
            if self._ready >= self._parties:
                self._go.set()
        loop = asyncio.get_running_loop()
        released = await loop.run_in_executor(None, self._go.wait, self._timeout)
        if not released:
            _log_w(f"SyncWriteGate: released on timeout ({self._ready}/{self._parties} arrived)")


def arm_sync_write_gate(bleak_client, gate, expect=None):
    """Let the call named by `expect` on this client wait at `gate` before it is sent.

    `expect`: None (the next write_gatt_char, start_notify or stop_notify),
    ("write", cmd) (a write whose first byte is cmd), ("start_notify",) or
    ("stop_notify",). A bleak facade is armed on its `_backend`.
    """
    target = bleak_client._backend if hasattr(bleak_client, "_backend") else bleak_client
    target._sync_write_gate = (gate, expect)


def _sync_gate_match(expect, kind, data):
    if expect is None:
        return True
    if expect[0] != kind:
        return False
    if kind != "write":
        return True
    return bool(data) and data[0] == int(expect[1])


def _backend_dongle_loop(backend):
    """The live loop the client's transport runs on, or None."""
    try:
        loop = getattr(backend._dev.host.hci_sink, "loop", None)
        if loop is not None and not loop.is_closed():
            return loop
    except Exception:
        pass
    return None


def _stamp(client):
    client._last_write_perf_ns = time.perf_counter_ns()
    client._last_write_wall_ms = int(time.time() * 1000)


def _patch_bumble_sync_write_gate():
    """Gate the armed start or stop call of a client; stamp every unarmed one."""
    BleakClientBumble = _client_module().BleakClientBumble

    if getattr(BleakClientBumble, "_trivox_sync_gate_patched", False):
        return
    _require(BleakClientBumble, "write_gatt_char", "start_notify", "stop_notify")
    orig_write_gatt_char = BleakClientBumble.write_gatt_char
    orig_start_notify = BleakClientBumble.start_notify
    orig_stop_notify = BleakClientBumble.stop_notify

    async def _gated(self, gate, orig, args, kwargs):
        dongle_loop = _backend_dongle_loop(self)

        async def gated_write():
            await gate.arrive_and_wait()
            _stamp(self)
            return await orig(self, *args, **kwargs)

        if dongle_loop is not None and dongle_loop is not asyncio.get_running_loop():
            # Each device waits, stamps and sends on its own dongle loop, so the
            # released writes do not queue behind each other on the caller's loop.
            future = asyncio.run_coroutine_threadsafe(gated_write(), dongle_loop)
            return await asyncio.wrap_future(future)
        return await gated_write()

    async def dispatch(self, kind, data, orig, args, kwargs):
        pending = getattr(self, "_sync_write_gate", None)
        if pending is None:
            _stamp(self)
            return await orig(self, *args, **kwargs)
        if not _sync_gate_match(pending[1], kind, data):
            return await orig(self, *args, **kwargs)
        self._sync_write_gate = None
        return await self._trivox_gated_write(pending[0], orig, args, kwargs)

    async def write_gatt_char(self, characteristic, data, response):
        return await dispatch(self, "write", data, orig_write_gatt_char, (characteristic, data, response), {})

    async def start_notify(self, characteristic, callback, **kwargs):
        return await dispatch(self, "start_notify", None, orig_start_notify, (characteristic, callback), kwargs)

    async def stop_notify(self, characteristic, **kwargs):
        return await dispatch(self, "stop_notify", None, orig_stop_notify, (characteristic,), kwargs)

    BleakClientBumble._trivox_gated_write = _gated
    BleakClientBumble.write_gatt_char = write_gatt_char
    BleakClientBumble.start_notify = start_notify
    BleakClientBumble.stop_notify = stop_notify
    BleakClientBumble._trivox_sync_gate_patched = True


# -- 9: precise notification stamps -------------------------------------------


def _patch_bumble_precise_ts():
    """Stamp each notified value as it enters the client, before its callback."""
    BleakClientBumble = _client_module().BleakClientBumble

    if getattr(BleakClientBumble, "_trivox_precise_ts_patched", False):
        return
    _require(BleakClientBumble, "_BleakClientBumble__notify_handler")
    orig_notify_handler = BleakClientBumble._BleakClientBumble__notify_handler

    def __notify_handler(self, characteristic, value):
        self._last_notify_perf_ns = time.perf_counter_ns()
        orig_notify_handler(self, characteristic, value)

    BleakClientBumble._BleakClientBumble__notify_handler = __notify_handler
    BleakClientBumble._trivox_precise_ts_patched = True


# -- 10: log forwarding --------------------------------------------------------

# Record levels folded onto the SDK's four: (lowest level, level passed on).
_FOLDED_LEVELS = (
    (logging.ERROR, logging.ERROR),
    (logging.WARNING, logging.WARNING),
    (logging.INFO, logging.INFO),
)


def _fold_level(levelno):
    for lowest, level in _FOLDED_LEVELS:
        if levelno >= lowest:
            return level
    return logging.DEBUG


def _record_scan_related(record):
    """True for records about scanning, which name many devices: they go to the controller log."""
    try:
        text = (record.name + " " + record.getMessage()).lower()
    except Exception:
        return False
    return any(keyword in text for keyword in kestrom_usb._SCAN_LOG_KEYWORDS)


def _add_handler_once(logger_name, handler_class, marker):
    logger = logging.getLogger(logger_name)
    if not any(getattr(handler, marker, False) for handler in logger.handlers):
        logger.addHandler(handler_class())


def _patch_bumble_logging():
    """Forward every record of bumble and of our bleak backend into the SDK's
    controller log, or into the log of the sensor whose address it names."""

    class _BumbleToSdkHandler(logging.Handler):
        _is_bumble_to_sdk_handler = True

        def emit(self, record):
            try:
                msg = self.format(record)
                tag = record.name
                if _record_scan_related(record):
                    Tolvar.controller(tag, msg)
                    return
                Tolvar.route_external(tag, msg, _fold_level(record.levelno))
            except Exception:
                # A record that cannot be forwarded is dropped without a report.
                pass

    for name in ("bumble", __package__ + ".bleak_bumble"):
        _add_handler_once(name, _BumbleToSdkHandler, "_is_bumble_to_sdk_handler")


def patch_bleak_scan_logging():
    """Forward bleak's scan records to the controller log and its records
    naming a registered sensor to that sensor's log; drop the rest.

    Call once at start, whichever backend is in use.
    """

    class _BleakScanToSdkHandler(logging.Handler):
        _is_bleak_scan_sdk_handler = True

        def emit(self, record):
            try:
                msg = self.format(record)
                if _record_scan_related(record):
                    Tolvar.controller(record.name, msg)
                    return
                searched = msg.replace(":", "").replace("-", "").upper()
                for mac in tuple(Tolvar._profiles):
                    if Tolvar._norm_mac(mac) in searched:
                        Tolvar.route_external(record.name, msg, record.levelno)
                        return
            except Exception:
                pass

    _add_handler_once("bleak", _BleakScanToSdkHandler, "_is_bleak_scan_sdk_handler")
