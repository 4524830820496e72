"""A stand-in for python-libusb1 (`usb1`) with a bus the test populates.

It offers the part of usb1's interface the dongle code uses: contexts that
open, enumerate and close; devices with ids, class triples, configurations,
slots and handles; the USBError family; `loadLibrary`. Faults are set per
device (open, descriptor, slot and close errors) or per bus (context
creation, context open, an enumeration error after N devices). Counters show
what the code under test opened and closed, so a test can prove nothing leaks.

    usb = make_usb1()
    usb.bus.attach(FakeDevice(0x10D7, 0xB012, bus=1, ports=(4,)))
    monkeypatch.setitem(sys.modules, "usb1", usb)
"""
import types

HCI = (0xE0, 0x01, 0x01)


class USBError(Exception):
    value = -99
    name = "LIBUSB_ERROR_OTHER"

    def __init__(self, text=None):
        super().__init__(text or f"{self.name} [{self.value}]")


class USBErrorIO(USBError):
    value, name = -1, "LIBUSB_ERROR_IO"


class USBErrorAccess(USBError):
    value, name = -3, "LIBUSB_ERROR_ACCESS"


class USBErrorNoDevice(USBError):
    value, name = -4, "LIBUSB_ERROR_NO_DEVICE"


class USBErrorNotSupported(USBError):
    value, name = -12, "LIBUSB_ERROR_NOT_SUPPORTED"


class USBErrorOther(USBError):
    pass


class FakeSetting:
    def __init__(self, triple):
        self._triple = triple

    def getClass(self):
        return self._triple[0]

    def getSubClass(self):
        return self._triple[1]

    def getProtocol(self):
        return self._triple[2]


class FakeHandle:
    def __init__(self, device):
        self._device = device

    def close(self):
        self._device.handles_closed += 1


class FakeDevice:
    """One attached device.

    `interfaces`: the alternate settings of each interface of its one
    configuration, as class triples: [[triple, ...], ...].
    """

    def __init__(
        self,
        vid,
        pid,
        *,
        bus=1,
        ports=(1,),
        device_class=HCI,
        interfaces=(),
        open_error=None,
        descriptor_error=None,
        slot_error=None,
        close_error=None,
    ):
        self.vid, self.pid = vid, pid
        self.bus, self.ports = bus, tuple(ports)
        self.device_class = device_class
        self.interfaces = [list(settings) for settings in interfaces]
        self.open_error = open_error
        self.descriptor_error = descriptor_error
        self.slot_error = slot_error
        self.close_error = close_error
        self.open_attempts = 0
        self.handles_closed = 0
        self.configurations_read = 0
        self.closed = 0

    def getVendorID(self):
        return self.vid

    def getProductID(self):
        return self.pid

    def _descriptor(self, index):
        if self.descriptor_error is not None:
            raise self.descriptor_error
        return self.device_class[index]

    def getDeviceClass(self):
        return self._descriptor(0)

    def getDeviceSubClass(self):
        return self._descriptor(1)

    def getDeviceProtocol(self):
        return self._descriptor(2)

    def iterConfigurations(self):
        self.configurations_read += 1
        if self.descriptor_error is not None:
            raise self.descriptor_error
        yield [[FakeSetting(triple) for triple in settings] for settings in self.interfaces]

    def getBusNumber(self):
        if self.slot_error is not None:
            raise self.slot_error
        return self.bus

    def getPortNumberList(self):
        if self.slot_error is not None:
            raise self.slot_error
        return list(self.ports)

    def open(self):
        self.open_attempts += 1
        if self.open_error is not None:
            raise self.open_error
        return FakeHandle(self)

    def close(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


class FakeBus:
    """What is attached, and the bus-wide faults."""

    def __init__(self):
        self.devices = []
        self.contexts = []
        self.libraries = []
        self.context_error = None
        self.open_error = None
        self.fail_after = None  # (count, error): raise after yielding `count` devices

    def attach(self, *devices):
        self.devices.extend(devices)
        return devices[0] if len(devices) == 1 else devices

    def open_contexts(self):
        return [c for c in self.contexts if c.is_open]


class _FakeContext:
    bus = None  # set per module by make_usb1

    def __init__(self):
        if self.bus.context_error is not None:
            raise self.bus.context_error
        self.is_open = False
        self.opens = 0
        self.closes = 0
        self.bus.contexts.append(self)

    def open(self):
        if self.bus.open_error is not None:
            raise self.bus.open_error
        self.opens += 1
        self.is_open = True
        return self

    def close(self):
        self.closes += 1
        self.is_open = False

    def getDeviceIterator(self, skip_on_error=False):
        fail_after = self.bus.fail_after
        for index, device in enumerate(list(self.bus.devices)):
            if fail_after is not None and index == fail_after[0]:
                raise fail_after[1]
            yield device
        if fail_after is not None and fail_after[0] >= len(self.bus.devices):
            raise fail_after[1]


def make_usb1():
    """A fresh `usb1` module over an empty bus (`module.bus`)."""
    module = types.ModuleType("usb1")
    bus = FakeBus()
    module.bus = bus
    module.USBContext = type("USBContext", (_FakeContext,), {"bus": bus})
    for error in (USBError, USBErrorIO, USBErrorAccess, USBErrorNoDevice, USBErrorNotSupported, USBErrorOther):
        setattr(module, error.__name__, error)

    def loadLibrary(libusb=None):
        bus.libraries.append(libusb)
        return True

    module.loadLibrary = loadLibrary
    return module
