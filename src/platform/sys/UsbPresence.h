#pragma once
// USB dongle presence: which plugged-in USB devices look like Bluetooth
// dongles the dongle stack can drive, and how many of them can be opened now.
//
// Each USB device gets an instance identifier in lower case,
//   "usb\vid_<vvvv>&pid_<pppp>\<bus>-<port.path>"
// followed by "&class_<cc>&subclass_<ss>&prot_<pp>" with the Bluetooth
// controller class when the device or one of its interface settings carries
// it. A device is a dongle candidate when its identifier contains none of the
// exclusion patterns and at least one inclusion pattern; its path is the
// dongle spec text "usb:<bus>-<port.path>".
//
// Enumeration runs on its own libusb context per call; the enumerator can be
// replaced for tests. Failures are silent: a device that cannot be described
// is skipped, a failed enumeration lists nothing, a device that cannot be
// opened is not counted.
//
// Threads: any thread; the enumerator is swapped under a lock and used from a
// shared reference.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SensorBLE {

struct UsbDeviceIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool bluetooth_class = false;  // the device or an interface setting is e0/01/01
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;  // port path from the root hub; empty when unknown
};

class UsbEnumerator {
public:
    virtual ~UsbEnumerator() = default;
    // The devices plugged in now.
    virtual std::vector<UsbDeviceIdentity> devices() = 0;
    // Whether the device at that path can be opened now (then closed again).
    virtual bool can_open(const std::string& path) = 0;
};

// The synthesised instance identifier of a device (see above).
std::string usb_instance_id(const UsbDeviceIdentity& device);
// "usb:<bus>-<port.path>"; empty when the slot is unknown.
std::string usb_device_path(const UsbDeviceIdentity& device);
// The exclusion and inclusion test of an instance identifier.
bool usb_instance_is_dongle(const std::string& instance_id);

// The paths of the plugged-in devices that look like Bluetooth dongles.
std::vector<std::string> list_usb_dongle_interfaces();
// How many of those can be opened now; presence means non-zero.
std::uint32_t usb_dongle_count();

// Replaces the libusb enumerator; null restores it.
void set_usb_enumerator(std::shared_ptr<UsbEnumerator> enumerator);

}  // namespace SensorBLE
