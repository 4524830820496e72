#pragma once
// Failure texts shared by the peripherals of several backends, each the text
// of an OperationFailed or the lead of a log line.
#include <cstddef>
#include <string>

namespace SensorBLE {

// "Disconnection attempt was not acknowledged."
std::string text_disconnect_not_acknowledged();
// "Failed to connect to device."
std::string text_connect_failed();
// "GATT tree too large."
std::string text_gatt_tree_too_large();
// "Read failed."
std::string text_read_failed();
// "Subscribe failed."
std::string text_subscribe_failed();
// "write_command failed: " (a log lead)
std::string text_write_command_failed();
// "Write failed."
std::string text_write_failed();
// A value longer than a frame's length field can carry.
std::string text_value_too_long(std::size_t size, std::size_t limit);

}  // namespace SensorBLE
