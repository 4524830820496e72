// Feeds arbitrary sensor replies to the command channel: commands of every
// getter are queued and notifications of any bytes answer them, so reply
// matching, multi-part assembly and the typed decoding of each reply all
// see outside input. Every completion must run exactly once.
//
// Input: a sequence of items. A byte with bit 7 set queues the getter
// (byte & 0x1F) mod 18; any other byte n is followed by a notification of
// n bytes (fewer where the input ends).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Logger.h"
#include "SensorCmds.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

using sensor::QV_RET_CODE;
using sensor::SensorCmds;

// An input runs as one task on the loop, so no timeout can fire within it;
// a short one lets the cancelled timers of the ended channel go at once.
constexpr int kTimeoutMs = 1;

struct Counter {
    int queued = 0;
    int completed = 0;
};

// A completion of any typed signature that counts its calls and reads what
// it is handed.
template <typename... Args> std::function<void(QV_RET_CODE, Args...)> counted(Counter& c) {
    ++c.queued;
    auto once = std::make_shared<bool>(false);
    return [&c, once](QV_RET_CODE, Args... values) {
        check(!*once);
        *once = true;
        ++c.completed;
        std::size_t touched = 0;
        ((touched += sizeof(values)), ...);
        (void)touched;
    };
}

void queueGetter(SensorCmds& cmds, int which, Counter& c) {
    using sensor::EmgDataCap;
    using S = const std::string&;
    switch (which % 18) {
    case 0: cmds.getFeatureMap(counted<int>(c), kTimeoutMs); break;
    case 1: cmds.getDeviceName(counted<S>(c), kTimeoutMs); break;
    case 2: cmds.getModelNumber(counted<S>(c), kTimeoutMs); break;
    case 3: cmds.getHwRevision(counted<S>(c), kTimeoutMs); break;
    case 4: cmds.getFwRevision(counted<S>(c), kTimeoutMs); break;
    case 5: cmds.getBatteryLevel(counted<int>(c), kTimeoutMs); break;
    case 6: cmds.getEmgRawDataCap(counted<const EmgDataCap&>(c), kTimeoutMs); break;
    case 7: cmds.getEmgRawDataConfig(counted<int, std::uint64_t, int, int, int>(c), kTimeoutMs); break;
    case 8: cmds.getEegConfig(counted<int, std::uint64_t, int, int, double>(c), kTimeoutMs); break;
    case 9: cmds.getEcgConfig(counted<int, std::uint64_t, int, int, double>(c), kTimeoutMs); break;
    case 10: cmds.getEegCap(counted<int, int, int, int>(c), kTimeoutMs); break;
    case 11: cmds.getEcgCap(counted<int, int, int, int>(c), kTimeoutMs); break;
    case 12: cmds.getImuCap(counted<int, int, int>(c), kTimeoutMs); break;
    case 13: cmds.getImuConfig(counted<int, int, int, double, double>(c), kTimeoutMs); break;
    case 14: cmds.getBrtConfig(counted<int, std::uint64_t, int, int, double>(c), kTimeoutMs); break;
    case 15: cmds.getPpgCap(counted<int, int, int, int>(c), kTimeoutMs); break;
    case 16: cmds.getPpgConfig(counted<int, int, int, int>(c), kTimeoutMs); break;
    default: cmds.queryB8(counted<int, int, int>(c), kTimeoutMs); break;
    }
}

struct Harness {
    Harness() {
        sensor::Logger::instance().setFileOutput(false, {});
        sensor::Logger::instance().setEnabled(false);
    }
    std::shared_ptr<kev::EventLoop> loop = kev::EventLoop::create("fuzz_commands");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness;  // lives for the process
    Counter counter;
    // The whole input on the loop's thread, where replies arrive; writes and
    // timers it posts run after it, and find the channel gone.
    harness->loop->runSync([&] {
        // Without a device handle nothing is written: only replies end commands.
        auto cmds = SensorCmds::create(harness->loop, SensorBLE::Peripheral(), "svc", "chr", "fuzz");
        std::size_t at = 0;
        while (at < size) {
            const std::uint8_t item = data[at++];
            if (item & 0x80) {
                queueGetter(*cmds, item & 0x1F, counter);
                continue;
            }
            const std::size_t n = std::min<std::size_t>(item, size - at);
            cmds->onReply(dax::bytearray(data + at, data + at + n));
            at += n;
        }
        cmds->failAllPending();
    });
    check(counter.completed == counter.queued);
    return 0;
}
