// The controller object: its loops, the small synchronous operations, the
// order of answers, worker accounting and the bounded shutdown.
#include "ControllerFixture.h"

#include <stdexcept>
#include <system_error>

#include "ControllerTexts.h"

namespace ctltest {
namespace {

TEST_F(ControllerTest, CreationStartsThreeLoopsAndTheSimulatedAdapter) {
    make();
    ASSERT_TRUE(controller->bleLoop());
    ASSERT_TRUE(controller->callbackLoop());
    ASSERT_TRUE(controller->paramLoop());
    EXPECT_FALSE(controller->bleLoop()->isStopped());
    EXPECT_EQ(controller->adapterList().size(), 1u);
    EXPECT_TRUE(controller->isEnable());
    EXPECT_EQ(controller->getVersion(), "1.3.0");
    const std::string log = controllerLog();
    EXPECT_NE(log.find(sensor::textBleAdapter()), std::string::npos) << log;
}

}  // namespace
}  // namespace ctltest
