// A link that drops while streaming, over the simulated radio: the profile
// reconnects and restores the session itself (init, the parameters the
// application set, the data start), samples flow again on a time axis that
// keeps the outage, and the capture holds both halves of the session.
#include <chrono>
#include <filesystem>

#include "BinReader.h"
#include "DataFixture.h"

namespace datatest {
namespace {

namespace fs = std::filesystem;

class DropRecovery : public CaptureDataTest {
protected:
    // The streamed type with the most samples so far.
    int busiestType() {
        int best = 0;
        std::size_t most = 0;
        for (int type = 1; type <= 24; ++type)
            if (const std::size_t n = data->samplesOf(type).size(); n > most) most = n, best = type;
        return best;
    }
    static std::int64_t lastIndexOf(const std::vector<int>& codes, int code) {
        for (std::size_t i = codes.size(); i-- > 0;)
            if (codes[i] == code) return static_cast<std::int64_t>(i);
        return -1;
    }
};

TEST_F(DropRecovery, ALinkLostWhileStreamingIsRestoredWithItsParametersAndCapture) {
    const std::string address = "C0:11:22:33:74:01";
    const fs::path target = root / "session.bin";
    auto profile = readySensor(sim::models::newPatch(), address, target);
    ASSERT_TRUE(profile);
    Answers set;
    profile->setParam(0, "EEG_SAMPLE_RATE", "500", [&](const std::string& text, const std::string&) {
        set.make()(text == "OK", text);
    });
    ASSERT_TRUE(set.waitFor(1) && set.first().ok) << set.first().text;
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil([&] { return data->totalBatches() > 20; }, 10s));
    const int type = busiestType();
    ASSERT_NE(type, 0);

    sensor->firmware()->clearTrace();
    const double droppedAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    sensor->firmware()->dropLink();
    ASSERT_TRUE(pollUntil([&] { return profile->getState() != sensor::kStateReady; }, 5s));
    const auto before = data->samplesOf(type);
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(pollUntil([&] { return allLogs().find("auto reconnect succeeded") != std::string::npos; }, 20s));
    EXPECT_TRUE(profile->hasStartDataNotification());
    EXPECT_FALSE(profile->isRecoveryPending());
    EXPECT_EQ(profile->reconnectAttemptCount(), 0);
    ASSERT_TRUE(pollUntil([&] { return data->samplesOf(type).size() > before.size() + 50; }, 10s));

    // The sensor saw the init again, then the parameter (the EEG rate is
    // always sent), then the data start; the log tells the same order.
    const auto codes = commandCodes(*sensor->firmware());
    const std::int64_t rate = lastIndexOf(codes, 0xA1);
    ASSERT_GE(rate, 0) << "the EEG rate was sent again";
    EXPECT_GT(rate, lastIndexOf(codes, 0x02)) << "after the init's device information";
    EXPECT_EQ(lastIndexOf(codes, 0x4F), static_cast<std::int64_t>(codes.size()) - 1) << "the data start comes last";
    const std::string logs = allLogs();
    const std::string replayed = "setParam result: EEG_SAMPLE_RATE=500 -> OK";
    const std::size_t recovering = logs.find("auto reconnect: recovering session");
    const std::size_t initAgain = logs.find("init called", recovering);
    const std::size_t paramAgain = logs.find(replayed, recovering);
    ASSERT_NE(paramAgain, std::string::npos);
    EXPECT_LT(initAgain, paramAgain);
    EXPECT_LT(paramAgain, logs.find("auto reconnect succeeded"));

    // The outage is on the time axis: the restored stream (its sample
    // indices start again) begins after the drop, never overlapping what
    // came before.
    const auto after = data->samplesOf(type);
    std::size_t restart = 1;
    while (restart < after.size() && after[restart].sampleIndex >= after[restart - 1].sampleIndex) ++restart;
    ASSERT_LT(restart, after.size()) << "the restored stream counts from its start again";
    EXPECT_GT(after[restart].timestamp, after[restart - 1].timestamp);
    EXPECT_GE(after[restart].timestamp, droppedAt);

    // Both halves of the session are in the requested file: every data
    // notification the sensor sent, and the events of the drop between.
    ASSERT_TRUE(stop(profile).ok);
    std::vector<std::string> events;
    std::vector<sim::Bytes> recorded;
    for (const auto& r : sensor::readBinRecords(target.string())) {
        if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::EVENT))
            events.emplace_back(r.payload.begin(), r.payload.end());
        if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::DATA))
            recorded.emplace_back(r.payload.begin(), r.payload.end());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "stream_start", "disconnect", "connect", "stream_start",
                                                "stream_stop"}));
    const auto sent = tap->all();
    EXPECT_EQ(recorded.size(), sent.size());
    EXPECT_TRUE(recorded == sent) << "in the order they arrived, byte for byte";
}

}  // namespace
}  // namespace datatest
