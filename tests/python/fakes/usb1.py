"""A stand-in for python-libusb1 (`usb1`) with a bus the test populates.

It offers the part of usb1's interface the dongle code uses: contexts that
open, enumerate and close; devices with ids, class triples, configurations,
slots and handles; the USBError family; `loadLibrary`; hot-plug callbacks with
`handleEventsTimeout`, `interruptEventHandler` and `hasCapability` (names,
defaults and constants as in python-libusb1 3.4). Faults are set per device
(open, descriptor, slot and close errors) or per bus (context creation,
context open, an enumeration error after N devices, a capability query,
callback registration or event handling error). Counters show what the code
under test opened and closed, so a test can prove nothing leaks.

    usb = make_usb1()
    usb.bus.attach(FakeDevice(0x10D7, 0xB012, bus=1, ports=(4,)))
    monkeypatch.setitem(sys.modules, "usb1", usb)

Hot-plug: `attach` and `detach` queue an event for every context with a
registered callback; the callback runs inside that context's next
`handleEventsTimeout`, on the thread that handles events, as with libusb.
"""
import threading
import types

CAP_HAS_CAPABILITY = 0x0000
CAP_HAS_HOTPLUG = 0x0001
CAP_HAS_HID_ACCESS = 0x0100
CAP_SUPPORTS_DETACH_KERNEL_DRIVER = 0x0101
HOTPLUG_EVENT_DEVICE_ARRIVED = 0x01
HOTPLUG_EVENT_DEVICE_LEFT = 0x02
HOTPLUG_ENUMERATE = 0x01
HOTPLUG_MATCH_ANY = -1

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
        self.capabilities = {CAP_HAS_CAPABILITY, CAP_HAS_HOTPLUG}
        self.capability_error = None
        self.register_error = None
        self.events_error = None
        self.enumerations = 0  # device iterators started, over all contexts
        # Guards hot-plug state; event handlers wait on it.
        self.changed = threading.Condition()

    def attach(self, *devices):
        with self.changed:
            self.devices.extend(devices)
            self._post(devices, HOTPLUG_EVENT_DEVICE_ARRIVED)
        return devices[0] if len(devices) == 1 else devices

    def detach(self, *devices):
        with self.changed:
            for device in devices:
                self.devices.remove(device)
            self._post(devices, HOTPLUG_EVENT_DEVICE_LEFT)

    def _post(self, devices, event):
        for context in self.contexts:
            if context.callbacks:
                context.pending.extend((device, event) for device in devices)
        self.changed.notify_all()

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
        self.callbacks = {}  # handle -> (callback, events, vendor_id, product_id, dev_class)
        self.pending = []  # (device, event) not yet handled
        self.interrupted = False
        self.event_waits = 0
        self.interrupts = 0
        self.handling = 0  # threads inside handleEventsTimeout
        self.closed_while_handling = 0  # libusb would abort the process here
        with self.bus.changed:
            self.bus.contexts.append(self)

    def open(self):
        if self.bus.open_error is not None:
            raise self.bus.open_error
        self.opens += 1
        self.is_open = True
        return self

    def close(self):
        with self.bus.changed:
            if self.handling:
                self.closed_while_handling += 1
            self.closes += 1
            self.is_open = False

    def _require_open(self):
        if not self.is_open:
            raise USBErrorOther("context is not open")

    def hotplugRegisterCallback(
        self,
        callback,
        events=HOTPLUG_EVENT_DEVICE_ARRIVED | HOTPLUG_EVENT_DEVICE_LEFT,
        flags=HOTPLUG_ENUMERATE,
        vendor_id=HOTPLUG_MATCH_ANY,
        product_id=HOTPLUG_MATCH_ANY,
        dev_class=HOTPLUG_MATCH_ANY,
    ):
        self._require_open()
        if self.bus.register_error is not None:
            raise self.bus.register_error
        with self.bus.changed:
            handle = len(self.callbacks) + 1
            self.callbacks[handle] = (callback, events, vendor_id, product_id, dev_class)
            attached = list(self.bus.devices)
        if flags & HOTPLUG_ENUMERATE and events & HOTPLUG_EVENT_DEVICE_ARRIVED:
            # libusb reports the devices already attached during registration.
            for device in attached:
                self._deliver(handle, device, HOTPLUG_EVENT_DEVICE_ARRIVED)
        return handle

    def _deliver(self, handle, device, event):
        entry = self.callbacks.get(handle)
        if entry is None:
            return
        callback, events, vendor_id, product_id, dev_class = entry
        wanted = (
            events & event
            and vendor_id in (HOTPLUG_MATCH_ANY, device.vid)
            and product_id in (HOTPLUG_MATCH_ANY, device.pid)
            and dev_class in (HOTPLUG_MATCH_ANY, device.device_class[0])
        )
        if wanted and callback(self, device, event):
            del self.callbacks[handle]

    def handleEventsTimeout(self, tv=0):
        """Waits up to `tv` seconds for hot-plug events or an interrupt, then runs
        the callbacks of the events that came."""
        self._require_open()
        self.event_waits += 1
        if self.bus.events_error is not None:
            raise self.bus.events_error
        with self.bus.changed:
            self.handling += 1
            try:
                self.bus.changed.wait_for(lambda: self.pending or self.interrupted, timeout=tv or 0)
            finally:
                self.handling -= 1
            events, self.pending = self.pending, []
            self.interrupted = False
        for device, event in events:
            for handle in list(self.callbacks):
                self._deliver(handle, device, event)

    def interruptEventHandler(self):
        self._require_open()
        with self.bus.changed:
            self.interrupts += 1
            self.interrupted = True
            self.bus.changed.notify_all()

    def getDeviceIterator(self, skip_on_error=False):
        self.bus.enumerations += 1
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

    def hasCapability(capability):
        if bus.capability_error is not None:
            raise bus.capability_error
        return capability in bus.capabilities

    module.loadLibrary = loadLibrary
    module.hasCapability = hasCapability
    for name in (
        "CAP_HAS_CAPABILITY",
        "CAP_HAS_HOTPLUG",
        "CAP_HAS_HID_ACCESS",
        "CAP_SUPPORTS_DETACH_KERNEL_DRIVER",
        "HOTPLUG_EVENT_DEVICE_ARRIVED",
        "HOTPLUG_EVENT_DEVICE_LEFT",
        "HOTPLUG_ENUMERATE",
        "HOTPLUG_MATCH_ANY",
    ):
        setattr(module, name, globals()[name])
    return module
