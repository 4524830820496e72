/*
 * Tests the USB presence helpers. Instance ids and device paths are built from a device's vendor,
 * product, Bluetooth-class flag, bus and port chain, and the dongle filter is applied to those
 * ids. Dongles are listed and counted through an enumerator that the test swaps in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "UsbPresence.h"

using namespace SensorBLE;

namespace {

// An enumerator whose device list and set of openable paths the test sets directly.
class ScriptedUsb : public UsbEnumerator {
public:
    std::vector<UsbDeviceIdentity> plugged;
    std::set<std::string> openable;
    std::vector<UsbDeviceIdentity> devices() override { return plugged; }
    bool can_open(const std::string& path) override { return openable.count(path) != 0; }
};

TEST(UsbPresence, InstanceIdNamesModelClassAndSlot) {
    // Vendor and product print as four lowercase hex digits, and the port chain {1, 4} on bus 3
    // becomes 3-1.4.
    EXPECT_EQ(usb_instance_id({0x10D7, 0xB012, false, 3, {1, 4}}), "usb\\vid_10d7&pid_b012\\3-1.4");
    // A Bluetooth-class device also gets the class, subclass and protocol fields in its id.
    EXPECT_EQ(usb_instance_id({0x0A12, 0x0001, true, 1, {2}}),
              "usb\\vid_0a12&pid_0001&class_e0&subclass_01&prot_01\\1-2");
    EXPECT_EQ(usb_device_path({0x0A12, 0x0001, true, 1, {2, 3, 1}}), "usb:1-2.3.1");
}

TEST(UsbPresence, ExclusionWinsOverInclusion) {
    const std::pair<UsbDeviceIdentity, bool> cases[] = {
        {{0x10D7, 0xB012, false, 1, {1}}, true},   // known model
        {{0x33FA, 0x0012, false, 1, {1}}, true},
        {{0x0A12, 0x0001, true, 1, {1}}, true},    // any Bluetooth controller
        {{0x0A12, 0x0001, false, 1, {1}}, false},  // neither
        {{0x0BDA, 0x8771, true, 1, {1}}, false},   // excluded vendor, Bluetooth class
        {{0x2B89, 0x6272, true, 1, {1}}, false},   // excluded model
        {{0x0B05, 0x190E, true, 1, {1}}, false},
    };
    for (const auto& [device, dongle] : cases)
        EXPECT_EQ(usb_instance_is_dongle(usb_instance_id(device)), dongle) << usb_instance_id(device);
}

TEST(UsbPresence, CountsOnlyDonglesThatOpen) {
    auto usb = std::make_shared<ScriptedUsb>();
    usb->plugged = {
        {0x10D7, 0xB012, false, 1, {2}},
        {0x0A12, 0x0001, true, 3, {1, 1}},
        {0x046D, 0xC52B, false, 1, {3}},  // a mouse
        {0x0A12, 0x0001, true, 0, {}},    // no known slot
    };
    usb->openable = {"usb:3-1.1", "usb:1-3"};
    set_usb_enumerator(usb);
    // The mouse is not a dongle, and the device with bus 0 and no ports is dropped, which leaves
    // two paths.
    EXPECT_EQ(list_usb_dongle_interfaces(), (std::vector<std::string>{"usb:1-2", "usb:3-1.1"}));
    // Only usb:3-1.1 is both a listed dongle and openable. usb:1-3 is the mouse's path, so opening
    // it does not count.
    EXPECT_EQ(usb_dongle_count(), 1u);
    usb->openable.clear();
    EXPECT_EQ(usb_dongle_count(), 0u);
    // Clears the scripted enumerator so later tests do not use it.
    set_usb_enumerator(nullptr);
}

}  // namespace
