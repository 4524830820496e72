#pragma once
// SensorBLE::HelperAdapterImpl: the adapter of the helper-process road, "quasset".
// Scans by SCAN_START / SCAN_STOP frames to the helper program, turns the
// devices of its SCAN_RESULT frames into helper peripherals and reports them
// through the scan callbacks; closing it shuts the helper program down.
//
// The devices and the scan callbacks are the frame roads' shared base
// (FrameRoadAdapter).
//
// Threads: scan devices arrive on the helper's reader thread; everything else
// from callers' threads.
#include <memory>
#include <string>
#include <vector>

#include "FrameRoadAdapter.h"

namespace SensorBLE {

class HelperAdapterImpl : public FrameRoadAdapter {
public:
    // One new adapter when the helper program starts, else none.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();

    explicit HelperAdapterImpl(std::string identifier = {});
    ~HelperAdapterImpl() override;

    void close() override;
    void scan_start() override;
    void scan_stop() override;

private:
    std::shared_ptr<FrameRoadPeripheral> make_peripheral(AdvertisementRecord record) override;
};

}  // namespace SensorBLE
