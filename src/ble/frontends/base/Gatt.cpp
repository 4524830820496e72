/*
 * Keeps the one service UUID text that both the match test and the single-entry list use.
 */
#include "Gatt.h"

namespace SensorBLE {

namespace {
const char* const kFfd0ServiceUuid = "0000ffd0-0000-1000-8000-00805f9b34fb";
}

bool matches_ffd0_service_uuid(const std::string& uuid) { return uuid == kFfd0ServiceUuid; }

std::vector<std::string> ffd0_service_uuid_list() { return {kFfd0ServiceUuid}; }

}  // namespace SensorBLE
