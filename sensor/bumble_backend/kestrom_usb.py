"""What kestrom and its set-up and adjustment modules share: the log tag, the
settings' names, the dongle tables and USB dongle detection.

`kestrom` offers every name of this module; `kestrom_setup` and
`kestrom_patches` import it directly, so the dependency runs one way:
this module imports none of the three.

A USB Bluetooth dongle is named by its physical slot, the dongle spec
"usb:<bus>-<port.path>" (with "!" when only its model, not its USB class, makes
it a controller). The USB binding `usb1` is optional: it is imported inside the
functions that use it.

Threads: detection shares no module state and may run on several threads at
once (control loop, hot-plug monitor, setup check).
"""
import os
import sys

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

# Words that mark a stack log line as being about scanning.
_SCAN_LOG_KEYWORDS = ("scan", "advertis", "discover")
