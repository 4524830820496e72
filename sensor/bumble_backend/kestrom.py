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
import sys
import threading
from typing import Optional

from ._tolvar import Tolvar

_TAG = "Kestrom"
_BACKEND_ENV = "TRIVOX_BLE_BACKEND"
_TRANSPORT_ENV = "TRIVOX_BUMBLE_TRANSPORT"
_TRANSPORT_SEPARATOR = ";"
MAX_DONGLES = 2

_USB_CLASS_WIRELESS_CONTROLLER = 0xE0
_USB_SUBCLASS_RF_CONTROLLER = 0x01
_USB_PROTOCOL_BLUETOOTH_PRIMARY = 0x01
_USB_CLASS_DEVICE = 0
_USB_BT_HCI_CLASS_TUPLE = (
    _USB_CLASS_WIRELESS_CONTROLLER,
    _USB_SUBCLASS_RF_CONTROLLER,
    _USB_PROTOCOL_BLUETOOTH_PRIMARY,
)

# Models accepted although their USB class is not that of an HCI controller.
_KNOWN_DONGLE_IDS = frozenset(
    {
        (0x10D7, 0xB012),
        (0x10D7, 0xB008),
        (0x33FA, 0x0001),
        (0x33FA, 0x0010),
        (0x33FA, 0x0012),
    }
)
# Known not to work with the sensors: never used.
_EXCLUDED_DONGLE_VIDS = frozenset({0x0BDA})
_EXCLUDED_DONGLE_IDS = frozenset(
    {
        (0x2B89, 0x6268),
        (0x2B89, 0x6272),
        (0x2B89, 0x6275),
        (0x2B89, 0x6276),
        (0x2B89, 0x6278),
        (0x0B05, 0x190E),
    }
)

_TOOLS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")


class UsbDetectionError(Exception):
    """USB enumeration failed: the dongle list is unknown, which is not the same
    as no dongle. Callers that follow the list (the pool, the hot-plug monitor)
    keep their last known list instead of departing every busy dongle."""


def _spec_list_text(specs):
    """A list of specs as log lines print it: ['usb:1-3', 'usb:1-4']."""
    return "[" + ", ".join("'" + spec + "'" for spec in specs) + "]"


def _import_usb1():
    """The USB binding, or None when it is not installed.

    A binding that is installed but fails to import is a real fault and propagates.
    """
    try:
        import usb1
    except ModuleNotFoundError as exc:
        if exc.name != "usb1":
            raise
        return None
    return usb1


# -- Detection ---------------------------------------------------------------


def _load_libusb():
    """Point usb1 at the libusb that libusb_package ships, when there is one."""
    try:
        import ctypes

        import libusb_package
        import usb1

        path = libusb_package.get_library_path()
        if not path:
            return
        usb1.loadLibrary(ctypes.CDLL(str(path), use_errno=True, use_last_error=True))
    except Exception:
        # usb1 then finds a libusb by itself.
        pass


def _device_is_bluetooth_hci(device):
    """True when the device or, under device class 0, one of its alternate
    settings carries the Bluetooth HCI class triple."""
    try:
        triple = (device.getDeviceClass(), device.getDeviceSubClass(), device.getDeviceProtocol())
        if triple == _USB_BT_HCI_CLASS_TUPLE:
            return True
        if triple[0] != _USB_CLASS_DEVICE:
            # Other device classes (0xEF, miscellaneous, ...) are not searched.
            return False
        for configuration in device.iterConfigurations():
            for interface in configuration:
                for setting in interface:
                    if (setting.getClass(), setting.getSubClass(), setting.getProtocol()) == _USB_BT_HCI_CLASS_TUPLE:
                        return True
        return False
    except Exception:
        return False


def _device_usable(device):
    """True when the dongle stack can drive the device: its driver lets us open it."""
    if sys.platform == "darwin":
        # No driver needed there, and its exclusive-use rules differ.
        return True
    try:
        handle = device.open()
    except Exception as exc:
        if type(exc).__name__ == "USBErrorAccess":
            # Windows refuses the open of a dongle already held, e.g. by our own
            # transport: its driver is evidently in place. On Linux the same error
            # means missing permissions.
            return sys.platform.startswith("win")
        return False
    try:
        handle.close()
    except Exception:
        pass
    return True


def _read_slot(device):
    """(bus, ports) of a device, or (0, ()) when either cannot be read."""
    try:
        return device.getBusNumber(), tuple(device.getPortNumberList())
    except Exception:
        return 0, ()


def _collect_dongle_candidates(usb1, context):
    """Candidates (vid, pid, is_hci, bus, ports) of one enumeration; raises on failure."""
    _load_libusb()
    owned = None
    if context is None:
        owned = usb1.USBContext()
        context = owned
    try:
        if owned is not None:
            owned.open()
        candidates = []
        for device in context.getDeviceIterator(skip_on_error=True):
            try:
                vid = device.getVendorID()
                pid = device.getProductID()
                if vid in _EXCLUDED_DONGLE_VIDS or (vid, pid) in _EXCLUDED_DONGLE_IDS:
                    continue
                is_hci = _device_is_bluetooth_hci(device)
                if not is_hci and (vid, pid) not in _KNOWN_DONGLE_IDS:
                    continue
                if not _device_usable(device):
                    # The setup check reports unusable dongles.
                    continue
                bus, ports = _read_slot(device)
                candidates.append((vid, pid, is_hci, bus, ports))
            finally:
                device.close()
        return candidates
    finally:
        if owned is not None:
            try:
                owned.close()
            except Exception:
                pass


def _specs_from_candidates(candidates):
    specs = []
    topology = {}
    for vid, pid, is_hci, bus, ports in sorted(candidates, key=lambda c: (c[3], c[4])):
        if bus == 0 or not ports:
            Tolvar.w(_TAG, f"USB dongle {vid:04x}:{pid:04x} topology unavailable, skipped")
            continue
        path = ".".join(str(port) for port in ports)
        spec = f"usb:{bus}-{path}" + ("" if is_hci else "!")
        specs.append(spec)
        topology[spec] = f"usb:{vid:04x}:{pid:04x}@{bus}:{path}"
    return specs, topology


def _detect_usb_dongle_specs_strict(context=None):
    """(specs, topology map) of the usable dongles, sorted by slot.

    Unlike `detect_usb_dongle_specs`, a failed enumeration raises
    `UsbDetectionError` instead of answering "no dongle". Without the USB
    binding nothing can be found: that is an empty answer, logged at INFO.
    """
    usb1 = _import_usb1()
    if usb1 is None:
        Tolvar.i(_TAG, "python-libusb1 not installed, skip USB dongle detection")
        return [], {}
    try:
        candidates = _collect_dongle_candidates(usb1, context)
    except Exception as exc:
        raise UsbDetectionError(str(exc)) from exc
    return _specs_from_candidates(candidates)


def detect_usb_dongle_specs(context=None, with_topology=False):
    """The usable dongles' specs sorted by USB slot, and with `with_topology`
    also the map spec -> topology id. USB errors are logged and give an empty
    answer; use `_detect_usb_dongle_specs_strict` to tell them from no dongle."""
    try:
        specs, topology = _detect_usb_dongle_specs_strict(context)
    except UsbDetectionError as exc:
        Tolvar.w(_TAG, "USB dongle detection failed: " + str(exc))
        specs, topology = [], {}
    if with_topology:
        return specs, topology
    return specs


def _is_decimal(text):
    return bool(text) and all("0" <= ch <= "9" for ch in text)


def _translate_usb_spec_to_topology(spec):
    """Model-and-index spec ("vid:pid#index", "!" kept) -> slot ("bus-port.path").

    The index counts the attached devices of that model in slot order.

    bumble itself counts in enumeration order, which is not slot order, so
    with several dongles of one model it could open another (possibly busy)
    dongle. Anything that cannot or need not be translated comes back as is.
    """
    if not isinstance(spec, str):
        raise TypeError(f"spec must be str, not {type(spec).__name__}")
    work, suffix = (spec[:-1], "!") if spec.endswith("!") else (spec, "")
    if "+sco=" in work or ":" not in work:
        return spec
    vendor_text, rest = work.split(":", 1)
    if "#" not in rest:
        return spec
    product_text, index_text = rest.split("#", 1)
    if not _is_decimal(index_text):
        return spec
    try:
        vid = int(vendor_text, 16)
        pid = int(product_text, 16)
    except ValueError:
        return spec
    index = int(index_text)

    try:
        import usb1

        _load_libusb()
        context = usb1.USBContext()
    except Exception:
        return spec
    try:
        context.open()
        slots = []
        for device in context.getDeviceIterator(skip_on_error=True):
            try:
                if device.getVendorID() == vid and device.getProductID() == pid:
                    slots.append(_read_slot(device))
            finally:
                device.close()
        slots.sort()
        if index >= len(slots):
            return spec
        bus, ports = slots[index]
        return f"{bus}-" + ".".join(str(port) for port in ports) + suffix
    except Exception:
        return spec
    finally:
        try:
            context.close()
        except Exception:
            pass


def _known_dongle_plugged():
    """True when a dongle of a known model is attached, driver or not (nothing is opened)."""
    usb1 = _import_usb1()
    if usb1 is None:
        return False
    context = None
    try:
        _load_libusb()
        context = usb1.USBContext()
        context.open()
        for device in context.getDeviceIterator(skip_on_error=True):
            try:
                pair = (device.getVendorID(), device.getProductID())
            finally:
                device.close()
            if pair in _KNOWN_DONGLE_IDS:
                return True
        return False
    except Exception as exc:
        Tolvar.w(_TAG, "USB dongle presence check failed: " + str(exc))
        return False
    finally:
        if context is not None:
            try:
                context.close()
            except Exception:
                pass


# -- Driver set-up and the setup check ---------------------------------------

from .kestrom_setup import (  # noqa: E402  (they read the constants above at call time)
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

    Loops are made on first use and never stopped by the pool: a dongle plugged
    back into its slot gets the same loop; one closed by someone else is replaced.

    Threads: every operation may be called from any thread and holds `_lock`
    (not reentrant) while it reads or changes the pool; log lines are written
    after the lock is let go. `transport_specs` is replaced whole, never edited;
    the busy set is read from outside only through `busy_specs()`.
    """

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

    def get_loop(self, spec):
        """The event loop of a member dongle, started on first use; None for a non-member."""
        with self._lock:
            if spec not in self.transport_specs:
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
_SCAN_LOG_KEYWORDS = ("scan", "advertis", "discover")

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
