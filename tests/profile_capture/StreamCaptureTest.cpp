// The records a streaming session writes into its capture, with the time
// prefixes the backend reports: the start event carries the time of the
// switch's write, each data record the time of its notification.
#include <gtest/gtest.h>

#include <filesystem>

#include "BinReader.h"
#include "CaptureFiles.h"
#include "ProfileFixture.h"
#include "SensorControllerImpl.h"

namespace profiletest {
namespace {

namespace fs = std::filesystem;

class StreamCapture : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        root = testsupport::freshTempDir("stream-capture-");
        fs::create_directories(root);
        sensor::capture_files::setTempRootForTesting(root.string());
        // Starting data asks the controller whether Bluetooth is usable.
        ASSERT_TRUE(sensor::SensorControllerImpl::getInstance()->isEnable());
    }
    void TearDown() override {
        ProfileTest::TearDown();
        sensor::terminate();
        sensor::capture_files::setTempRootForTesting({});
        fs::remove_all(root);
    }
    Answers answers;
    fs::path root;
};

// One line per record: "EVENT text", "STAMP n", "DATA first-byte", "CONFIG".
std::vector<std::string> recordsIn(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : sensor::readBinRecords(path)) {
        switch (static_cast<sensor::BinRecordType>(r.type)) {
        case sensor::BinRecordType::EVENT: out.push_back("EVENT " + std::string(r.payload.begin(), r.payload.end())); break;
        case sensor::BinRecordType::STAMP: out.push_back("STAMP " + std::to_string(sensor::getLe64(r.payload.data()))); break;
        case sensor::BinRecordType::DATA: out.push_back("DATA " + std::to_string(r.payload.at(0))); break;
        case sensor::BinRecordType::CONFIG: out.push_back("CONFIG"); break;
        default: break;
        }
    }
    return out;
}

TEST_F(StreamCapture, StartEventAndDataRecordsCarryTheBackendsTimes) {
    auto dev = makeSensor("D0:00:00:00:05:01", "Band", Layout::SubscriptionFamily);
    auto profile = profileFor(dev);
    const fs::path target = root / "stream.bin";
    profile->requestCapturePath(target.string());
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));

    dev->set_last_write_perf_ns(1111);
    profile->startDataNotification(1000, answers.make(2));
    ASSERT_TRUE(answers.waitFor(2));
    ASSERT_TRUE(answers.all().back().ok) << answers.all().back().text;
    for (std::uint8_t first : {0xA1, 0xA2}) {
        dev->set_last_notify_perf_ns(2000u + first);
        ASSERT_TRUE(dev->push_value(kSubSvc, kSubData, dax::bytearray{first, 0, 0}));
    }
    profile->stopDataNotification(1000, answers.make(3));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_TRUE(answers.all().back().ok);

    // Never initialised: no configuration record at the start.
    EXPECT_EQ(recordsIn(target.string()),
              (std::vector<std::string>{"EVENT connect", "STAMP 1111", "EVENT stream_start", "STAMP 2161", "DATA 161",
                                        "STAMP 2162", "DATA 162", "EVENT stream_stop"}));
    EXPECT_EQ(profile->recordingPath(), "");
}

}  // namespace
}  // namespace profiletest
