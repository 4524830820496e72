/*
 * Finds plugged-in USB devices that look like Bluetooth dongles and counts those that can be
 * opened now. LibusbEnumerator opens a fresh UsbSession for each call and turns each device into a
 * UsbDeviceIdentity through describe. The public functions render each identity as an instance
 * identifier and as a slot path. list_usb_dongle_interfaces filters the identities through the
 * exclusion and inclusion tables, and usb_dongle_count then asks the enumerator to open each
 * listed path; the libusb enumerator enumerates the bus again for every path. The enumerator is a
 * lazily created, replaceable shared object guarded by g_enumerator_mutex.
 */
#include "UsbPresence.h"
#include "threads/NeverDestroyed.h"

#include <array>
#include <mutex>
#include <string_view>

#include <libusb.h>

namespace SensorBLE {

namespace {

// Models that do not work with the sensors, by vendor or by vendor and product.
constexpr std::array<std::string_view, 7> kExcluded = {
    "vid_0bda",
    "vid_2b89&pid_6268",
    "vid_2b89&pid_6272",
    "vid_2b89&pid_6275",
    "vid_2b89&pid_6276",
    "vid_2b89&pid_6278",
    "vid_0b05&pid_190e",
};
// Known dongle models, and any device of the Bluetooth controller class.
constexpr std::array<std::string_view, 6> kIncluded = {
    "vid_10d7&pid_b012",
    "vid_10d7&pid_b008",
    "vid_33fa&pid_0001",
    "vid_33fa&pid_0010",
    "vid_33fa&pid_0012",
    "class_e0&subclass_01&prot_01",
};

// Plain substring match anywhere in the identifier. The identifier is built in lower case, so the
// patterns must be lower case too.
bool contains(std::string_view text, std::string_view pattern) {
    return text.find(pattern) != std::string_view::npos;
}

// Fills the four digits from the right and shifts four bits per step, so leading zeros stay:
// 0x0ABC gives "0abc" and 0x1 gives "0001".
std::string hex4(std::uint16_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

// All three values must match. The same triple is also written out literally in usb_instance_id
// and kIncluded.
constexpr std::uint8_t kWirelessClass = 0xE0, kRfSubclass = 0x01, kBluetoothProtocol = 0x01;

bool is_bluetooth_triple(std::uint8_t cls, std::uint8_t sub, std::uint8_t proto) {
    return cls == kWirelessClass && sub == kRfSubclass && proto == kBluetoothProtocol;
}

// Owns one libusb context and its device list for one enumeration.
class UsbSession {
public:
    // Any failure leaves an empty session instead of throwing. A failed init leaves no context and
    // no list, and a negative device count leaves no list, so size() is 0 and the loops never
    // reach at().
    UsbSession() {
        if (libusb_init(&_context) != 0) {
            _context = nullptr;
            return;
        }
        const ssize_t n = libusb_get_device_list(_context, &_list);
        _count = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0) _list = nullptr;
    }
    ~UsbSession() {
        // The list is freed with unreferencing, so the libusb_device pointers from at() are valid
        // only while the session lives; describe and libusb_open both use them within that
        // lifetime.
        if (_list) libusb_free_device_list(_list, 1);
        if (_context) libusb_exit(_context);
    }
    UsbSession(const UsbSession&) = delete;
    UsbSession& operator=(const UsbSession&) = delete;

    std::size_t size() const { return _count; }
    libusb_device* at(std::size_t i) const { return _list[i]; }

private:
    libusb_context* _context = nullptr;
    libusb_device** _list = nullptr;
    std::size_t _count = 0;
};

// Falls back to configuration 0 when the active configuration cannot be read; if both reads fail,
// the device counts as having no Bluetooth interface. Stops at the first alternate setting that
// carries the triple, and frees the descriptor on every path that obtained one.
bool has_bluetooth_interface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            found = is_bluetooth_triple(setting.bInterfaceClass, setting.bInterfaceSubClass,
                                        setting.bInterfaceProtocol);
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Returns false only when the device descriptor cannot be read; the interface scan and the port
// lookup degrade to false and empty instead of failing.
bool describe(libusb_device* device, UsbDeviceIdentity& identity) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    identity.vendor = descriptor.idVendor;
    identity.product = descriptor.idProduct;
    // The interface settings are scanned only when the device-level class defers to its
    // interfaces.
    identity.bluetooth_class =
        is_bluetooth_triple(descriptor.bDeviceClass, descriptor.bDeviceSubClass, descriptor.bDeviceProtocol) ||
        (descriptor.bDeviceClass == LIBUSB_CLASS_PER_INTERFACE && has_bluetooth_interface(device));
    identity.bus = libusb_get_bus_number(device);
    std::array<std::uint8_t, 8> ports{};
    // A port path deeper than eight, or a libusb error, gives a negative depth and leaves ports
    // empty. That later drops the device from the dongle list.
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    identity.ports.assign(ports.begin(), ports.begin() + (depth > 0 ? depth : 0));
    return true;
}

class LibusbEnumerator : public UsbEnumerator {
public:
    std::vector<UsbDeviceIdentity> devices() override {
        std::vector<UsbDeviceIdentity> found;
        UsbSession session;
        for (std::size_t i = 0; i < session.size(); ++i) {
            UsbDeviceIdentity identity;
            if (describe(session.at(i), identity)) found.push_back(std::move(identity));
        }
        return found;
    }

    // Matches by rebuilding each device's path, so a path stands for whatever device sits in that
    // slot now. The first match decides, and a failed open returns false without looking further.
    bool can_open(const std::string& path) override {
        UsbSession session;
        for (std::size_t i = 0; i < session.size(); ++i) {
            UsbDeviceIdentity identity;
            if (!describe(session.at(i), identity) || usb_device_path(identity) != path) continue;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(session.at(i), &handle) != 0) return false;
            libusb_close(handle);
            return true;
        }
        return false;
    }
};

std::mutex g_enumerator_mutex;
sensor::NeverDestroyed<std::shared_ptr<UsbEnumerator>> g_enumerator;

// Creates the libusb enumerator on first use, and again after set_usb_enumerator(nullptr). The
// returned shared_ptr copy keeps the enumerator alive for the caller even if it is replaced
// meanwhile.
std::shared_ptr<UsbEnumerator> current_enumerator() {
    std::lock_guard lock(g_enumerator_mutex);
    if (!*g_enumerator) *g_enumerator = std::make_shared<LibusbEnumerator>();
    return *g_enumerator;
}

}  // namespace

// Vendor 0x1234, product 0x0005 with the Bluetooth class, bus 1 and ports {2,3} give
// usb\vid_1234&pid_0005&class_e0&subclass_01&prot_01\1-2.3; substr(4) drops the "usb:" of the
// device path.
std::string usb_instance_id(const UsbDeviceIdentity& device) {
    std::string id = "usb\\vid_" + hex4(device.vendor) + "&pid_" + hex4(device.product);
    if (device.bluetooth_class) id += "&class_e0&subclass_01&prot_01";
    return id + "\\" + usb_device_path(device).substr(4);
}

// Bus 1 and ports {2,3} give "usb:1-2.3"; with no ports, the text ends in the dash.
std::string usb_device_path(const UsbDeviceIdentity& device) {
    std::string path = "usb:" + std::to_string(device.bus) + "-";
    for (std::size_t i = 0; i < device.ports.size(); ++i)
        path += (i ? "." : "") + std::to_string(device.ports[i]);
    return path;
}

// Exclusions win: an identifier with an excluded pattern is refused even when it also carries the
// Bluetooth class triple. With neither kind of match, the answer is false.
bool usb_instance_is_dongle(const std::string& instance_id) {
    for (auto pattern : kExcluded)
        if (contains(instance_id, pattern)) return false;
    for (auto pattern : kIncluded)
        if (contains(instance_id, pattern)) return true;
    return false;
}

std::vector<std::string> list_usb_dongle_interfaces() {
    std::vector<std::string> paths;
    for (const auto& device : current_enumerator()->devices()) {
        // A device without a known slot cannot be told apart from its neighbours.
        if (device.bus == 0 || device.ports.empty()) continue;
        if (usb_instance_is_dongle(usb_instance_id(device))) paths.push_back(usb_device_path(device));
    }
    return paths;
}

// One enumerator reference serves all the opens. Each listed path is checked on its own, so a
// device unplugged between listing and opening is not counted.
std::uint32_t usb_dongle_count() {
    const auto enumerator = current_enumerator();
    std::uint32_t count = 0;
    for (const auto& path : list_usb_dongle_interfaces())
        if (enumerator->can_open(path)) ++count;
    return count;
}

void set_usb_enumerator(std::shared_ptr<UsbEnumerator> enumerator) {
    std::lock_guard lock(g_enumerator_mutex);
    *g_enumerator = std::move(enumerator);
}

}  // namespace SensorBLE
