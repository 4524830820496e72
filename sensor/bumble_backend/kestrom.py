"""USB dongles of the dongle road: detection, the dongle pool, backend choice.

A USB Bluetooth dongle is named by its physical slot, the dongle spec
"usb:<bus>-<port.path>" (with "!" when only its model, not its USB class, makes
it a controller). Names by model and running index would renumber when a dongle
is plugged in the middle of the order, and a busy lease would then point at
another physical dongle.

`check_setup_dongle` says whether a dongle is usable and repairs its driver
set-up where it can (module `kestrom_setup`). `resolve_bumble_backend` decides
at start-up between the operating system's stack (None) and a `BumbleBackend`
pool of at most `MAX_DONGLES` dongles, each with an event loop on a thread of
its own; `create_runtime_backend` makes a pool for dongles that arrive later,
which `DongleHotplugMonitor` reports.

The log tag, the settings' names, the dongle tables and detection live in
`kestrom_usb`, which `kestrom_setup` and `kestrom_patches` import as well;
this module offers all of its names.

The USB binding `usb1`, bumble and our bleak backend are optional: they are
imported inside the functions that use them, so this module always imports.

Threads: detection shares no module state and may run on several threads at
once (control loop, hot-plug monitor, setup check). The pool is called from any
thread; its lock guards every operation, and the only call out of the pool made
under it starts a dongle's loop thread. Backend resolution runs on the caller's
thread, one call at a time. The hot-plug monitor detects and reports on a
daemon thread of its own.
"""
import asyncio
import importlib
import os
import threading
import time
from typing import Optional

from ._tolvar import Tolvar
from .kestrom_usb import (  # noqa: F401  (kestrom offers every name of the shared module)
    MAX_DONGLES,
    UsbDetectionError,
    _BACKEND_ENV,
    _EXCLUDED_DONGLE_IDS,
    _EXCLUDED_DONGLE_VIDS,
    _KNOWN_DONGLE_IDS,
    _SCAN_LOG_KEYWORDS,
    _TAG,
    _TOOLS_DIR,
    _TRANSPORT_ENV,
    _TRANSPORT_SEPARATOR,
    _USB_BT_HCI_CLASS_TUPLE,
    _USB_CLASS_DEVICE,
    _USB_CLASS_WIRELESS_CONTROLLER,
    _USB_PROTOCOL_BLUETOOTH_PRIMARY,
    _USB_SUBCLASS_RF_CONTROLLER,
    _collect_dongle_candidates,
    _detect_usb_dongle_specs_strict,
    _device_is_bluetooth_hci,
    _device_usable,
    _import_usb1,
    _is_decimal,
    _known_dongle_plugged,
    _load_libusb,
    _read_slot,
    _spec_list_text,
    _specs_from_candidates,
    _translate_usb_spec_to_topology,
    detect_usb_dongle_specs,
)


# -- Driver set-up and the setup check ---------------------------------------

from .kestrom_setup import (  # noqa: E402
    _check_setup_dongle_windows,
    _has_controlling_terminal,
    _is_windows_admin,
    _linux_terminal_argv,
    _read_setup_log,
    _recover_dongle_status_windows,
    _run_linux_setup,
    _run_linux_setup_in_terminal,
    _run_tool_ps1,
    _setup_dongle_linux,
    _setup_dongle_windows,
    _windows_pnp_dongle_status,
    check_setup_dongle,
)


# -- Dongle pool -------------------------------------------------------------


class Lease(str):
    """A dongle lease: its dongle's spec text, and the id that makes it its holder's alone."""

    def __new__(cls, spec, lease_id):
        lease = super().__new__(cls, spec)
        lease.lease_id = lease_id
        return lease


class BumbleBackend:
    """Pool of at most `MAX_DONGLES` dongles, lent one at a time, each with its
    own event loop so the HCI and ATT traffic of one dongle never queues behind
    another's.

    Usage (by the BLE engine):
        lease = pool.allocate(preferred=last_spec)   # None: no dongle free
        loop = pool.get_loop(lease)                  # a lease is its dongle's spec text
        client = BleakClient(address, **pool.client_kwargs(lease))
        ...
        pool.release(lease)

    A lease is a token: only the `Lease` that `allocate` returned ends it, and
    only once; a spec text or a lease already ended releases nothing. A dongle
    pulled out while leased ends its lease there; plugged back it is free at
    once, and the old holder's late `release` cannot end the lease of whoever
    took it after, so the dongle is never lent twice.

    Loops are made on first use and run until the pool closes: a dongle plugged
    back into its slot gets the same loop; one closed by someone else is replaced.
    `close` ends what still runs on every loop, stops the loops and joins their
    threads; a closed pool makes no loop again.

    Threads: every operation may be called from any thread and holds `_lock`
    (not reentrant) while it reads or changes the pool; log lines are written
    after the lock is let go. `transport_specs` is replaced whole, never edited;
    the busy set is read from outside only through `busy_specs()`. `close`
    must not run on a dongle's loop thread: it joins them.
    """

    # Of a close's time, the share its loops get to end their tasks before they stop.
    _CLOSE_TASKS_SHARE = 0.5

    def __init__(self, transport_specs):
        specs = list(transport_specs)
        if len(specs) > MAX_DONGLES:
            kept = specs[:MAX_DONGLES]
            Tolvar.i(
                _TAG,
                f"Dongle pool capped at {MAX_DONGLES}: " + _spec_list_text(specs) + " -> " + _spec_list_text(kept),
            )
            specs = kept
        self.transport_specs = specs
        self._leases = {}  # spec -> id of its live lease
        self._next_lease_id = 0
        self._lock = threading.Lock()
        self._loops = {}
        self._loop_threads = {}
        self._closed = False

    def get_loop(self, spec):
        """The event loop of a member dongle, started on first use; None for a non-member or once
        the pool closed."""
        with self._lock:
            if self._closed or spec not in self.transport_specs:
                return None
            loop = self._loops.get(spec)
            if loop is not None and not loop.is_closed():
                return loop
            from ._zandel import start_loop

            loop = asyncio.new_event_loop()
            try:
                name = "dongle_event_" + spec.replace(":", "_").replace("@", "_")
                thread = threading.Thread(target=start_loop, args=(loop,), name=name, daemon=True)
                thread.start()
            except BaseException:
                loop.close()
                raise
            self._loops[spec] = loop
            self._loop_threads[spec] = thread
            return loop

    def close(self, timeout=5.0):
        """Ends every dongle's loop within `timeout` seconds: cancels what still runs on it and
        lets that end, stops it, joins its thread and closes it. Returns the specs whose loop
        thread did not end (a step that blocks its loop); their loops stay open. Later calls
        find nothing left to close.
        """
        with self._lock:
            self._closed = True
            loops, self._loops = self._loops, {}
            threads, self._loop_threads = self._loop_threads, {}
        deadline = time.monotonic() + timeout
        for loop in loops.values():
            try:
                asyncio.run_coroutine_threadsafe(_end_loop(timeout * self._CLOSE_TASKS_SHARE), loop)
            except RuntimeError:
                pass  # closed elsewhere: nothing runs on it
        stuck = []
        for spec, thread in threads.items():
            thread.join(max(deadline - time.monotonic(), 0.0))
            if thread.is_alive():
                stuck.append(spec)
            elif not loops[spec].is_closed():
                loops[spec].close()
        return stuck

    def allocate(self, preferred=None):
        """Lease `preferred` when it is a free member, else the first free member; None when none is free."""
        with self._lock:
            if preferred is not None and preferred in self.transport_specs and preferred not in self._leases:
                return self._lease(preferred)
            for spec in self.transport_specs:
                if spec not in self._leases:
                    return self._lease(spec)
            return None

    def _lease(self, spec):
        self._next_lease_id += 1
        self._leases[spec] = self._next_lease_id
        return Lease(spec, self._next_lease_id)

    def release(self, lease):
        """End a lease. A lease already ended, or anything but a lease, releases nothing."""
        lease_id = getattr(lease, "lease_id", None)
        if lease_id is None:
            return
        with self._lock:
            if self._leases.get(str(lease)) == lease_id:
                del self._leases[str(lease)]

    def holds(self, lease):
        """True while `lease` is the live lease of its dongle."""
        lease_id = getattr(lease, "lease_id", None)
        with self._lock:
            return lease_id is not None and self._leases.get(str(lease)) == lease_id

    def has_free(self):
        with self._lock:
            return any(spec not in self._leases for spec in self.transport_specs)

    def free_count(self):
        with self._lock:
            return sum(1 for spec in self.transport_specs if spec not in self._leases)

    def busy_specs(self):
        """A sorted copy of the leased specs, for status texts."""
        with self._lock:
            return sorted(self._leases)

    def reconcile(self, new_specs):
        """Follow a new enumeration; returns the busy specs that vanished, in pool order.

        Survivors keep their place and lease, newcomers follow in `new_specs`
        order while there is room; vanished idle specs just leave.
        """
        new_specs = list(new_specs)
        with self._lock:
            departed_busy = []
            keep = []
            present = set(new_specs)
            for spec in self.transport_specs:
                if spec in present:
                    keep.append(spec)
                elif spec in self._leases:
                    # The lease ends with the dongle; its holder's release finds nothing.
                    del self._leases[spec]
                    departed_busy.append(spec)
            for spec in new_specs:
                if len(keep) >= MAX_DONGLES:
                    break
                if spec not in keep:
                    keep.append(spec)
            before = self.transport_specs
            self.transport_specs = keep
        # Logged after the lock is let go: a log handler must never wait on the pool.
        if keep != before:
            Tolvar.i(_TAG, "Dongle pool updated: " + _spec_list_text(before) + " -> " + _spec_list_text(keep))
        return departed_busy

    @staticmethod
    def _make_cfg(spec):
        """The bleak_bumble transport configuration of a spec ("usb:1-2.3" -> usb, "1-2.3")."""
        from .bleak_bumble import BumbleTransportCfg, TransportScheme

        scheme, _, rest = spec.partition(":")
        return BumbleTransportCfg(TransportScheme.from_string(scheme), rest or None)

    def scanner_kwargs(self, spec):
        from .bleak_bumble.scanner import BleakScannerBumble

        return {"backend": BleakScannerBumble, "cfg": self._make_cfg(spec), "host_mode": True}

    def client_kwargs(self, spec):
        from .bleak_bumble.client import BleakClientBumble

        return {"backend": BleakClientBumble, "cfg": self._make_cfg(spec), "host_mode": True}


async def _end_loop(wait):
    """On a dongle's loop: cancels its other tasks, waits up to `wait` for them to end, then stops
    the loop."""
    tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
    for task in tasks:
        task.cancel()
    try:
        if tasks:
            await asyncio.wait(tasks, timeout=wait)
    finally:
        asyncio.get_running_loop().stop()


# -- Backend resolution ------------------------------------------------------


def _load_dongle_stack():
    """Prove that our bleak backend and bumble load; ImportError when either does not."""
    importlib.import_module(".bleak_bumble", __package__)
    importlib.import_module("bumble")


def _explicit_transport_specs(text):
    """The dongles an explicit transport setting names, in order.

    One spec is taken verbatim. Several are separated by ";", a character no
    host-stack transport spec uses (they use ",", ":", "#", "[" and "="), so
    tests and rigs can hand the pool more than one virtual dongle."""
    return [spec.strip() for spec in text.split(_TRANSPORT_SEPARATOR) if spec.strip()]


# The backend choice as the core reads it ("winrt", "dongle", anything else automatic),
# and the engine's own names for the same choices.
_OS_STACK_CHOICES = frozenset({"winrt", "bleak"})
_KNOWN_CHOICES = _OS_STACK_CHOICES | {"", "auto", "dongle", "bumble"}


def _backend_choice():
    """The backend choice in lower case; "" when none is set."""
    return os.environ.get(_BACKEND_ENV, "").strip().lower()


def resolve_bumble_backend() -> Optional[BumbleBackend]:
    """The dongle pool to use, or None for the operating system's stack."""
    choice = _backend_choice()
    if choice in _OS_STACK_CHOICES:
        return None
    if choice not in _KNOWN_CHOICES:
        Tolvar.w(_TAG, "Unknown " + _BACKEND_ENV + "=" + choice + ", fallback to auto")
    # A dongle request asks for what the automatic choice does: dongles when there are some.
    try:
        _load_dongle_stack()
    except ImportError as exc:
        Tolvar.w(_TAG, "bleak_bumble/bumble not installed, use native bleak: " + str(exc))
        return None
    transport = os.environ.get(_TRANSPORT_ENV, "").strip()
    specs = _explicit_transport_specs(transport) if transport else detect_usb_dongle_specs()
    if not specs:
        Tolvar.w(_TAG, "No USB Bluetooth dongle detected, use native bleak")
        return None
    _apply_bumble_patches()
    Tolvar.i(_TAG, "Use bleak_bumble backend, transports=" + _spec_list_text(specs))
    return BumbleBackend(specs)


# -- Stack adjustments -------------------------------------------------------

_patches_applied = False

from .kestrom_patches import (  # noqa: E402  (the adjustments live in their own module)
    SyncWriteGate,
    _address_to_log_mac,
    _backend_dongle_loop,
    _format_conn_handle,
    _patch_bumble_client_connect,
    _patch_bumble_connection_params,
    _patch_bumble_gatt_no_subscriber_log,
    _patch_bumble_host_reset,
    _patch_bumble_logging,
    _patch_bumble_precise_ts,
    _patch_bumble_sync_write_gate,
    _patch_bumble_transport_reuse,
    _patch_bumble_usb_close,
    _patch_bumble_usb_spec_resolution,
    _record_scan_related,
    _sync_gate_match,
    arm_sync_write_gate,
    patch_bleak_scan_logging,
)

# The adjustments of bumble and of our bleak backend, in the order they run.
# Each is a function without arguments that raises when it cannot apply.
_PATCH_STEPS = (
    _patch_bumble_host_reset,
    _patch_bumble_client_connect,
    _patch_bumble_usb_spec_resolution,
    _patch_bumble_usb_close,
    _patch_bumble_transport_reuse,
    _patch_bumble_connection_params,
    _patch_bumble_gatt_no_subscriber_log,
    _patch_bumble_sync_write_gate,
    _patch_bumble_precise_ts,
    _patch_bumble_logging,
)


def _apply_bumble_patches():
    """Apply the stack adjustments once per process; a failure is logged, never raised."""
    global _patches_applied
    if _patches_applied:
        return
    # Set first: a set-up that failed half-way is not run again.
    _patches_applied = True
    try:
        for step in _PATCH_STEPS:
            step()
    except Exception as exc:
        Tolvar.w(_TAG, "bumble patches failed: " + str(exc))


def create_runtime_backend(transport_specs) -> Optional[BumbleBackend]:
    """A pool for dongles that arrived after a start on the operating system's stack."""
    try:
        _load_dongle_stack()
    except ImportError as exc:
        Tolvar.w(_TAG, "bleak_bumble/bumble not installed, cannot switch backend: " + str(exc))
        return None
    _apply_bumble_patches()
    Tolvar.i(_TAG, "Hotplug: switch to bleak_bumble backend, transports=" + _spec_list_text(transport_specs))
    return BumbleBackend(transport_specs)


# -- Hot-plug monitor --------------------------------------------------------


class DongleHotplugMonitor:
    """Watches USB dongles come and go and reports each new spec list.

    It waits for libusb hot-plug events on a context of its own; where libusb
    has no hot-plug support, or setting it up fails, it polls. A burst of
    events (a dongle enumerating, a hub with several devices) costs one
    detection, `debounce` seconds after the wait that saw it.

    `on_change(specs, topo_map)` runs on the monitor thread whenever the spec
    list differs from the one last reported (order counts; a topology map
    alone does not). It must only hand the report over. A failed detection
    reports nothing: an empty list would disconnect every live sensor.

    Usage:
        monitor = create_hotplug_monitor(on_change, pool.transport_specs)
        if monitor is not None:
            monitor.start()
        ...
        monitor.stop()

    Threads: `_run`, detection and `on_change` run on the daemon thread
    "DongleHotplugMonitor". `stop()` may be called from any thread, more than
    once. The context is closed only after the monitor thread has ended:
    libusb aborts the process when a context is destroyed while a thread waits
    in its event handling.
    """

    _JOIN_TIMEOUT_S = 3.0

    def __init__(self, on_change, initial_specs, poll_interval=2.0, debounce=0.4):
        self._on_change = on_change
        self._last_specs = list(initial_specs)
        self._poll_interval = poll_interval
        self._debounce = debounce
        self._stop_event = threading.Event()
        self._dirty = threading.Event()
        self._context = None
        # Taken only to hand the context over for closing, so two stop() calls never close it twice.
        self._context_lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="DongleHotplugMonitor", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop_event.set()
        context = self._context
        if context is not None:
            try:
                # A hot-plug wait returns at once.
                context.interruptEventHandler()
            except Exception:
                pass
        thread = self._thread
        if thread is not threading.current_thread() and thread.is_alive():
            thread.join(self._JOIN_TIMEOUT_S)
        if thread.is_alive():
            # Inside on_change, or the join ran out: closing now could abort the process.
            return
        with self._context_lock:
            context, self._context = self._context, None
        if context is not None:
            try:
                context.close()
            except Exception:
                pass

    def _run(self):
        if self._stop_event.is_set():
            # Stopped before it started: open nothing that no one would close.
            return
        check_context = None
        hotplug = False
        try:
            _load_libusb()
            import usb1

            context = usb1.USBContext()
            context.open()
            self._context = context
            check_context = context
            if usb1.hasCapability(usb1.CAP_HAS_HOTPLUG):
                dirty = self._dirty

                def _hotplug_cb(_ctx, _device, _event):
                    dirty.set()
                    return False  # stay registered

                context.hotplugRegisterCallback(
                    _hotplug_cb,
                    events=usb1.HOTPLUG_EVENT_DEVICE_ARRIVED | usb1.HOTPLUG_EVENT_DEVICE_LEFT,
                    vendor_id=usb1.HOTPLUG_MATCH_ANY,
                    product_id=usb1.HOTPLUG_MATCH_ANY,
                    dev_class=usb1.HOTPLUG_MATCH_ANY,
                )
                hotplug = True
        except Exception as exc:
            Tolvar.w(_TAG, "USB hotplug unavailable, fallback to polling: " + str(exc))
            # Detection opens and closes a context of its own on every check; one
            # opened here stays for stop() to close.
            check_context = None
            hotplug = False
        mode = "hotplug" if hotplug else "polling"
        Tolvar.i(_TAG, f"Dongle hotplug monitor started ({mode}, initial=" + _spec_list_text(self._last_specs) + ")")

        # Waits are on the stop event, so stop() ends a sleep at once.
        stopped = self._stop_event.wait
        while not self._stop_event.is_set():
            try:
                if hotplug:
                    check_context.handleEventsTimeout(self._poll_interval)
                    if not self._dirty.is_set():
                        continue
                    self._dirty.clear()
                    if stopped(self._debounce):
                        break
                elif stopped(self._poll_interval):
                    break
                self._check(check_context)
            except Exception as exc:
                Tolvar.w(_TAG, "Dongle hotplug monitor error: " + str(exc))
                stopped(self._poll_interval)

    def _check(self, context):
        # The strict form raises on a failed enumeration: the cycle fails and the last list stays.
        specs, topo_map = _detect_usb_dongle_specs_strict(context)
        if specs == self._last_specs:
            return
        self._last_specs = specs
        try:
            self._on_change(list(specs), topo_map)
        except Exception as exc:
            Tolvar.w(_TAG, "Dongle hotplug on_change failed: " + str(exc))


def create_hotplug_monitor(on_change, initial_specs) -> Optional[DongleHotplugMonitor]:
    """A monitor (not started) unless the OS stack is forced, a transport is set
    explicitly or the USB binding is missing."""
    if _backend_choice() in _OS_STACK_CHOICES:
        return None
    if os.environ.get(_TRANSPORT_ENV, "").strip():
        return None
    try:
        if _import_usb1() is None:
            return None
    except Exception:
        return None
    return DongleHotplugMonitor(on_change, initial_specs)
