// device_info: two simulated sensors, one of each GATT family, scanned,
// connected and questioned over the command channel; their identity, feature
// map and battery level are printed as a table.
//
// Exits 0 when both sensors answered every question, 1 otherwise (with the
// reason on stderr). Every wait is bounded.
#include "Adapter.h"
#include "EventLoop.h"
#include "Logger.h"
#include "Logging.h"
#include "SensorSession.h"
#include "SimRadio.h"
#include "VirtualSensor.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each question waits up to this long, plus the 2000 ms margin that Session::ask adds by default,
// so one unanswered question costs at most 5 s. Each sensor is asked six questions in sequence.
constexpr int kCommandTimeoutMs = 3000;
// This is an upper bound only: scanFor returns as soon as both addresses have been heard.
constexpr auto kScanLimit = std::chrono::seconds(10);

// Holds one table line per sensor. A cell holds the answer text, "(no answer)" or "(error N)".
// Every cell that is not an answer adds one entry to `failures`.
struct Row {
    std::string address;
    std::string family;
    std::string name, model, firmware, hardware, features, battery;
    std::vector<std::string> failures;
};

// BLE-layer records go to the controller log file, not to the console.
void routeBleLog() {
    // Levels at or below ERROR in the BLE layer's ordering become ERROR, WARNING and INFO map
    // directly, and anything else becomes DEBUG. The file-name and line arguments are dropped, and
    // the function name prefixes the message.
    SensorBLE::Logging::Logger::get().set_callback(
        [](SensorBLE::Logging::Level level, const std::string& module, const std::string&, std::uint32_t,
           const std::string& function, const std::string& message) {
            sensor::LogLevel core = sensor::LogLevel::DEBUG;
            if (level <= SensorBLE::Logging::Level::ERROR)
                core = sensor::LogLevel::ERROR;
            else if (level == SensorBLE::Logging::Level::WARNING)
                core = sensor::LogLevel::WARNING;
            else if (level == SensorBLE::Logging::Level::INFO)
                core = sensor::LogLevel::INFO;
            sensor::Logger::instance().logController(core, module, function + ": " + message);
        });
}

// Fills one cell with one of three outcomes. No completion within the wait becomes "(no answer)",
// a non-SUCCESS code becomes "(error N)", and otherwise `show` formats the tuple. Only the first
// two outcomes record a failure.
template <class Answer, class Show>
void fill(Row& row, std::string& cell, const char* what, const Answer& answer, Show show) {
    if (!answer) {
        cell = "(no answer)";
        row.failures.push_back(fmt::format("{}: no completion", what));
        return;
    }
    // The first element of the tuple is always the result code. The values follow it in the order
    // of ask's template arguments.
    const auto code = std::get<0>(*answer);
    if (code != sensor::QV_RET_CODE::SUCCESS) {
        cell = fmt::format("(error {})", static_cast<int>(code));
        row.failures.push_back(fmt::format("{}: result {}", what, static_cast<int>(code)));
        return;
    }
    cell = show(*answer);
}

// Asks the six questions one after another on the caller's thread. A failed or unanswered question
// is recorded and the next one is still asked, so a row is always complete.
Row question(demo::Session& s) {
    using sensor::QV_RET_CODE;
    using sensor::SensorCmds;
    Row row;
    row.address = s.address();
    row.family = s.commandFamily() ? "command" : "subscription";
    auto text = [](const auto& a) { return std::get<1>(a); };
    // Turns a pointer to a SensorCmds member into an ask call. This lets the four string getters,
    // which share the (done, timeout) call shape, share one lambda.
    auto asText = [&](auto member) {
        return s.ask<std::string>(
            [member](SensorCmds& c, auto done, int ms) { (c.*member)(std::move(done), ms); }, kCommandTimeoutMs);
    };
    fill(row, row.name, "device name", asText(&SensorCmds::getDeviceName), text);
    fill(row, row.model, "model number", asText(&SensorCmds::getModelNumber), text);
    fill(row, row.firmware, "firmware revision", asText(&SensorCmds::getFwRevision), text);
    fill(row, row.hardware, "hardware revision", asText(&SensorCmds::getHwRevision), text);
    auto features = s.ask<int>([](SensorCmds& c, auto done, int ms) { c.getFeatureMap(std::move(done), ms); },
                               kCommandTimeoutMs);
    fill(row, row.features, "feature map", features,
         [](const auto& a) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(std::get<1>(a))); });
    auto battery = s.ask<int>([](SensorCmds& c, auto done, int ms) { c.getBatteryLevel(std::move(done), ms); },
                              kCommandTimeoutMs);
    fill(row, row.battery, "battery level", battery, [](const auto& a) { return fmt::format("{}%", std::get<1>(a)); });
    return row;
}

void printTable(const std::vector<Row>& rows) {
    // The format is a runtime string held in a variable, so fmt::runtime is needed to pass it to
    // fmt::print.
    const char* format = "{:<18} {:<13} {:<22} {:<14} {:<9} {:<8} {:<11} {:>7}\n";
    fmt::print(fmt::runtime(format), "Address", "GATT family", "Device name", "Model", "Firmware", "Hardware",
               "Features", "Battery");
    for (const auto& r : rows)
        fmt::print(fmt::runtime(format), r.address, r.family, r.name, r.model, r.firmware, r.hardware, r.features,
                   r.battery);
}

int run() {
    routeBleLog();
    auto& radio = sim::Radio::instance();
    // The radio is cleared before the virtual sensors are added, and cleared again after the table
    // is printed.
    radio.reset();

    const std::string commandAddress = "C0:11:22:33:44:01";
    const std::string subscriptionAddress = "C0:11:22:33:44:02";
    auto commandSensor = sim::addVirtualSensor(radio, sim::models::classicDuo(), "", commandAddress);
    auto subscriptionSensor = sim::addVirtualSensor(radio, sim::models::newArmband(), "", subscriptionAddress);
    fmt::print("Simulated radio up with {} ({}) and {} ({})\n", commandSensor->model().name, commandAddress,
               subscriptionSensor->model().name, subscriptionAddress);

    SensorBLE::set_ble_backend("winrt");
    auto adapters = SensorBLE::Adapter::get_adapters();
    if (adapters.empty()) {
        fmt::print(stderr, "device_info: no Bluetooth adapter\n");
        return 1;
    }
    SensorBLE::Adapter adapter = adapters.front();

    fmt::print("Scanning...\n");
    auto heard = demo::scanFor(adapter, {commandAddress, subscriptionAddress}, kScanLimit);
    // Both sensors must be heard before any connection is tried. A missing one ends the run with
    // 1.
    for (const auto& address : {commandAddress, subscriptionAddress}) {
        if (!heard.count(address)) {
            fmt::print(stderr, "device_info: sensor {} not found within {} s\n", address, kScanLimit.count());
            return 1;
        }
    }

    // One event loop serves both sessions. Session posts each reply onto it before the command
    // channel sees it.
    auto loop = kev::EventLoop::create("device_info");
    std::vector<std::unique_ptr<demo::Session>> sessions;
    std::vector<std::string> failures;
    for (const auto& address : {commandAddress, subscriptionAddress}) {
        // at() cannot throw here, because both addresses were checked just above.
        auto session = std::make_unique<demo::Session>(heard.at(address), loop);
        try {
            fmt::print("Connecting {}...\n", address);
            session->open();
            // Only opened sessions are kept. A session whose open threw is destroyed at the end of
            // this iteration, and its destructor runs close.
            sessions.push_back(std::move(session));
        } catch (const std::exception& e) {
            failures.push_back(fmt::format("{}: connect failed: {}", address, e.what()));
        }
    }
    std::vector<Row> rows;
    for (auto& session : sessions) {
        rows.push_back(question(*session));
        for (const auto& f : rows.back().failures) failures.push_back(session->address() + ": " + f);
    }
    // All sessions are closed and destroyed before the loop is stopped.
    for (auto& session : sessions) session->close();
    sessions.clear();
    loop->stop();

    fmt::print("\n");
    printTable(rows);
    radio.reset();
    // Writes out the BLE-layer records routed into the logger before the program reports and
    // exits.
    sensor::Logger::instance().flush();

    // The table is printed even when something failed. The reasons then go to stderr, one per
    // line.
    if (!failures.empty()) {
        for (const auto& f : failures) fmt::print(stderr, "device_info: {}\n", f);
        return 1;
    }
    fmt::print("\nBoth sensors answered; disconnected. Log files: {}\n", sensor::Logger::instance().logDir());
    return 0;
}

}  // namespace

int main() {
    // Any exception escaping run, including one from the BLE layer outside a session's open, ends
    // the program with 1.
    try {
        return run();
    } catch (const std::exception& e) {
        fmt::print(stderr, "device_info: {}\n", e.what());
    } catch (...) {
        fmt::print(stderr, "device_info: unknown failure\n");
    }
    return 1;
}
