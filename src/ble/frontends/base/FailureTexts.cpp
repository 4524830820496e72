/*
 * Returns each shared failure text as a new string the caller may extend; only the too-long text
 * is formatted from its arguments.
 */
#include "FailureTexts.h"

#include <fmt/format.h>

namespace SensorBLE {

std::string text_disconnect_not_acknowledged() { return "Disconnection attempt was not acknowledged."; }

std::string text_connect_failed() { return "Failed to connect to device."; }

std::string text_gatt_tree_too_large() { return "GATT tree too large."; }

std::string text_read_failed() { return "Read failed."; }

std::string text_subscribe_failed() { return "Subscribe failed."; }

// Ends with a colon and space because a log line appends the cause after it.
std::string text_write_command_failed() { return "write_command failed: "; }

std::string text_write_failed() { return "Write failed."; }

// For size 300 and limit 244 it gives "Value too long: 300 bytes, at most 244 can be sent."
std::string text_value_too_long(std::size_t size, std::size_t limit) {
    return fmt::format("Value too long: {} bytes, at most {} can be sent.", size, limit);
}

}  // namespace SensorBLE
