#include "SensorControllerImpl.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "BinReplay.h"
#include "BleLogForwarder.h"
#include "EnvironmentSensors.h"
#include "ControllerTexts.h"
#include "LibraryThreads.h"
#include "MessageTexts.h"
#include "Logger.h"
#include "Logging.h"
#include "SensorMultiSync.h"
#include "SensorProfileImpl.h"
#include "SimRadio.h"
#include "Swallow.h"
#include "locks/CheckedMutex.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

namespace sensor {

namespace {

// The process-wide controller. Guarded by g_instanceMutex, which creation
// holds for the whole of init so that concurrent callers wait for it.
sensor::Mutex g_instanceMutex{"SensorControllerImpl.g_instanceMutex"};
std::shared_ptr<SensorControllerImpl> g_instance;

// Termination has one owner, the thread that began it. Any other caller
// waits for its end, bounded, unless it is one of the library's threads (or
// runs inside a callback): those return at once, as waiting could mean
// waiting on itself or on a thread termination joins. Never destroyed: the
// unload hook reads it after a thread that was let go may still.
struct Termination {
    enum class Stage { NotBegun, Running, Ended };
    sensor::Mutex mutex{"Termination.mutex"};
    std::condition_variable_any ended;
    Stage stage = Stage::NotBegun;
    std::thread::id runner;
    std::string runnerName;
};

// How long a caller that did not begin termination waits for it to end, and
// an unload for the library's threads: the sum of termination's own bounds.
constexpr std::chrono::milliseconds kTerminationWaitLimit{10000};

Termination& termination() {
    static Termination* state = new Termination;
    return *state;
}

// For a caller that did not begin termination: returns once it has ended,
// bounded, naming the thread that runs it when it has not; at once on the
// thread that runs it and on the library's threads.
void awaitTermination(Termination& state, std::unique_lock<sensor::Mutex>& lock) {
    if (state.stage != Termination::Stage::Running || state.runner == std::this_thread::get_id() ||
        LibraryThreads::onLibraryThread())
        return;
    if (state.ended.wait_for(lock, kTerminationWaitLimit,
                             [&] { return state.stage == Termination::Stage::Ended; }))
        return;
    const std::string runner = state.runnerName;
    lock.unlock();
    swallow([&] {
        Logger::instance().logController(LogLevel::WARNING, "SensorController", textThreadLeftRunning() + runner);
    });
}

std::string currentThreadName() {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
// Set by the exit hook; tells the unload destructor that the process is
// exiting rather than unloading the library.
std::atomic<bool> g_processExiting{false};
std::atomic<bool> g_exitHookRegistered{false};

void onProcessExit(void*) {
    g_processExiting = true;
    // A termination under way on another thread ends before the library's
    // statics go with the exit.
    swallow([] {
        Termination& state = termination();
        std::unique_lock lock(state.mutex);
        awaitTermination(state, lock);
    });
    std::shared_ptr<SensorControllerImpl> released;
    std::lock_guard lock(g_instanceMutex);
    released.swap(g_instance);
}

// Registered as an exit handler of this object (not of the process), so an
// unload removes it with the code it points to. Sanitizer runtimes replace a
// plain atexit with one that outlives dlclose, hence __cxa_atexit.
void registerExitHook() { __cxa_atexit(onProcessExit, nullptr, &__dso_handle); }

// Linux has no unload notification that tells dlclose from exit. Exit
// handlers run before ELF destructors when the process exits, and after this
// object's destructors when it is unloaded; so the flag is only set here when
// the process is exiting.
//
// The unload waits for termination to end, wherever it runs, and then for
// every thread the library started to leave the library's code, the one that
// ran termination included (a callback that went on after its
// sen_terminate, completions a released loop still runs).
__attribute__((destructor)) void onLibraryUnload() {
    if (!g_exitHookRegistered.load() || g_processExiting.load()) return;
    swallow([] {
        terminate();
        LibraryThreads::joinAll(kTerminationWaitLimit);
    });
}

std::shared_ptr<kev::EventLoop> defaultMakeLoop(const std::string& name) { return kev::EventLoop::create(name); }

void defaultStartThread(std::function<void()> body) { LibraryThreads::start("sen-worker", std::move(body)); }

void controllerInfo(const std::string& text) { Logger::instance().controllerInfo(text); }

}  // namespace

// ---- creation ------------------------------------------------------------------

std::shared_ptr<SensorControllerImpl> SensorControllerImpl::getInstance() {
    std::lock_guard lock(g_instanceMutex);
    if (g_instance) return g_instance;
    auto controller = std::make_shared<SensorControllerImpl>(Key{}, SensorControllerOptions{});
    controller->init();
    g_instance = controller;
    if (!g_exitHookRegistered.exchange(true)) registerExitHook();
    return controller;
}

std::shared_ptr<SensorControllerImpl> SensorControllerImpl::getInstanceShared() { return getInstance(); }

std::shared_ptr<SensorControllerImpl> SensorControllerImpl::createForTesting(SensorControllerOptions options) {
    auto controller = std::make_shared<SensorControllerImpl>(Key{}, std::move(options));
    controller->init();
    return controller;
}

SensorControllerImpl::SensorControllerImpl(Key, SensorControllerOptions opts) : options(std::move(opts)) {
    if (!options.makeLoop) options.makeLoop = defaultMakeLoop;
    if (!options.startThread) options.startThread = defaultStartThread;
    if (!options.stopAllReplays) options.stopAllReplays = [] { BinReplay::stopAll(); };
    if (!options.activeReplayCount) options.activeReplayCount = [] { return static_cast<int>(BinReplay::activeCount()); };
}

SensorControllerImpl::~SensorControllerImpl() {
    // Timers first: they hold their loop.
    scanTimer.reset();
    singleScanTimer.reset();
    stopLoopsForDiscard();
}

void SensorControllerImpl::stopLoopsForDiscard() {
    for (auto* loop : {&paramLoop_, &callbackLoop_, &bleLoop_})
        if (*loop) (*loop)->stop();
}

void SensorControllerImpl::init() {
    auto& bleLog = SensorBLE::Logging::Logger::get();
    bleLog.set_level(SensorBLE::Logging::Level::DEBUG);
    bleLog.set_callback(forwardBleLog);
    try {
        bleLoop_ = options.makeLoop("sensor-ble");
        // Virtual sensors the environment names join the simulated radio
        // before its adapters are first listed.
        sim::populateRadioFromEnvironment([](const std::string& item) {
            Logger::instance().logController(LogLevel::WARNING, "SensorController", textSimSensorSkipped() + item);
        });
        bleLoop_->runSync([this] { setupAdapters(); });
        callbackLoop_ = options.makeLoop("sensor-callback");
        callbackLoop_->runSync([] {});
        paramLoop_ = options.makeLoop("sensor-param");
        paramLoop_->runSync([] {});
        scanTimer = std::make_shared<kev::Timer>(callbackLoop_);
        singleScanTimer = std::make_shared<kev::Timer>(callbackLoop_);
    } catch (...) {
        // A half-made controller is discarded: nothing stays running.
        scanTimer.reset();
        singleScanTimer.reset();
        stopLoopsForDiscard();
        throw;
    }
}

// ---- small operations ------------------------------------------------------------

void SensorControllerImpl::setDelegate(std::shared_ptr<SensorControllerDelegate> newDelegate) {
    std::lock_guard lock(delegateMutex);
    delegate = newDelegate;
}

std::shared_ptr<SensorControllerDelegate> SensorControllerImpl::currentDelegate() const {
    std::lock_guard lock(delegateMutex);
    return delegate.lock();
}

bool SensorControllerImpl::isEnable() {
    if (terminated.load() || !bleLoop_) return false;
    bool enabled = false;
    try {
        bleLoop_->runSync([&] { enabled = adapterCount.load() > 0 && SensorBLE::Adapter::bluetooth_enabled(); });
    } catch (...) {
        return false;
    }
    return enabled;
}

bool SensorControllerImpl::isScanning() {
    return adapterCount.load() > 0 && (continuousScan.load() || scanOnceActive.load());
}

std::string SensorControllerImpl::getVersion() { return textControllerVersion(); }

void SensorControllerImpl::log(const std::string& message, const std::string& level) {
    try {
        Logger::instance().logByLetter(level, textAppTag(), message);
    } catch (...) {
    }
}

std::shared_ptr<kev::EventLoop> SensorControllerImpl::bleLoop() const { return bleLoop_; }
std::shared_ptr<kev::EventLoop> SensorControllerImpl::callbackLoop() const { return callbackLoop_; }
std::shared_ptr<kev::EventLoop> SensorControllerImpl::paramLoop() const { return paramLoop_; }

void SensorControllerImpl::replyOnCallbackLoop(TextCompletion completion, std::string text) {
    if (!completion) return;
    if (callbackLoop_) {
        auto shared = std::make_shared<std::pair<TextCompletion, std::string>>(std::move(completion), std::move(text));
        if (callbackLoop_->post([shared] { shared->first(shared->second, std::string()); })) return;
        // The loop is shut down: answer here rather than never.
        completion = std::move(shared->first);
        text = std::move(shared->second);
    }
    completion(text, std::string());
}

// ---- multi-sensor operations -------------------------------------------------------

void SensorControllerImpl::submitMultiOperation(std::function<void()> operation) {
    {
        std::lock_guard lock(multiMutex);
        if (multiRunning) {
            multiQueue.push_back(std::move(operation));
            return;
        }
        multiRunning = true;
    }
    operation();
}

void SensorControllerImpl::runNextMultiOperation() {
    std::function<void()> next;
    {
        std::lock_guard lock(multiMutex);
        if (multiQueue.empty()) {
            multiRunning = false;
        } else {
            next = std::move(multiQueue.front());
            multiQueue.pop_front();
        }
    }
    if (next) next();
}

// ---- worker threads ----------------------------------------------------------------

bool SensorControllerImpl::beginWorker() {
    std::lock_guard lock(workerMutex);
    if (terminated.load()) return false;
    ++workerCount;
    return true;
}

void SensorControllerImpl::endWorker() {
    {
        std::lock_guard lock(workerMutex);
        if (workerCount > 0) --workerCount;
    }
    workersIdle.notify_all();
}

bool SensorControllerImpl::startWorker(std::function<void()> body) {
    if (!beginWorker()) return false;
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    auto run = [weak, body = std::move(body)] {
        try {
            body();
        } catch (...) {
        }
        if (auto self = weak.lock()) self->endWorker();
    };
    try {
        options.startThread(std::move(run));
    } catch (...) {
        endWorker();
        return false;
    }
    return true;
}

// ---- adapters ----------------------------------------------------------------------

void SensorControllerImpl::setupAdapters() {
    if (adapterCount.load() > 0) return;
    fillAdapters();
}

void SensorControllerImpl::fillAdapters() {
    std::vector<SensorBLE::Adapter> fresh = SensorBLE::Adapter::get_adapters();
    std::vector<SensorBLE::Adapter> old;
    {
        std::lock_guard lock(adaptersMutex);
        old.swap(adapters);
        adapters = fresh;
        adapterCount = adapters.size();
    }
    old.clear();  // released here, on the BLE loop
    for (auto& adapter : fresh) controllerInfo(textBleAdapter() + adapter.identifier());
}

void SensorControllerImpl::rebuildAdapters() {
    if (!bleLoop_) return;
    bleLoop_->runSync([this] { fillAdapters(); });
}

std::vector<SensorBLE::Adapter> SensorControllerImpl::adapterList() const {
    std::lock_guard lock(adaptersMutex);
    return adapters;
}

// ---- shutdown ------------------------------------------------------------------------

void SensorControllerImpl::shutdownProfile(const std::string& address, const std::shared_ptr<SensorProfile>& profile) {
    if (options.shutdownProfile) {
        options.shutdownProfile(address, profile);
        return;
    }
    if (auto impl = std::dynamic_pointer_cast<SensorProfileImpl>(profile)) impl->shutdown();
}

void SensorControllerImpl::refreshProfileBackend(const std::shared_ptr<SensorProfile>& profile) {
    // The profile writes the new backend name into its device information
    // and tells its delegate.
    if (auto impl = std::dynamic_pointer_cast<SensorProfileImpl>(profile)) impl->refreshDeviceInfo();
}

void SensorControllerImpl::stopScanForShutdown() {
    // With continuousScan set this stops the adapter scan however it was
    // started (and its round timer); the final publication it posts sees
    // `terminated` and does nothing.
    try {
        stopScan();
    } catch (...) {
    }
}

void SensorControllerImpl::uninit() {
    if (uninitDone.exchange(true)) return;
    {
        std::lock_guard lock(workerMutex);
        terminated = true;
    }
    {
        std::unique_lock lock(workerMutex);
        workersIdle.wait_for(lock, options.workerWaitLimit, [this] { return workerCount == 0; });
    }
    try {
        if (options.stopAllReplays) options.stopAllReplays();
        const auto deadline = std::chrono::steady_clock::now() + options.replayWaitLimit;
        while (options.activeReplayCount && options.activeReplayCount() != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(options.replayPollInterval);
    } catch (...) {
    }
    {
        std::lock_guard lock(scanMutex);
        scanOnceActive = false;
        singleScanCallbacks.clear();
        singleScanDevices.clear();
    }
    if (singleScanTimer) singleScanTimer->cancel();
    continuousScan = true;
    stopScanForShutdown();
    controllerInfo(textUninitStopScanDone());
    {
        std::lock_guard lock(delegateMutex);
        delegate.reset();
    }
    // A profile's shutdown answers what waits, and the answers reach the
    // application, which may call the controller back: the registry is read
    // under its lock and the sensors go down outside it.
    std::vector<std::pair<std::string, std::shared_ptr<SensorProfile>>> registered;
    {
        std::lock_guard lock(registryMutex);
        registered.assign(sensors.begin(), sensors.end());
    }
    try {
        for (auto& [address, profile] : registered) shutdownProfile(address, profile);
        controllerInfo(textUninitSensorsDown());
        for (auto& adapter : adapterList()) adapter.close();
        controllerInfo(textUninitAdaptersClosed());
    } catch (...) {
    }
    registered.clear();
    // Synchronised starts and stops end once their sensors are down; an
    // unload must not leave their threads running in code that goes away.
    swallow([&] { SensorMultiSync::waitForThreads(options.workerWaitLimit); });
    // The profiles' loops end now rather than with their last holder, which
    // may outlive an unload (an application's handle, a reference kept by a callback).
    std::vector<std::shared_ptr<SensorProfile>> profiles;
    {
        std::lock_guard lock(registryMutex);
        for (auto& [address, profile] : sensors) profiles.push_back(profile);
    }
    for (auto& profile : profiles)
        if (auto impl = std::dynamic_pointer_cast<SensorProfileImpl>(profile)) impl->stopLoops();
    profiles.clear();
    controllerInfo(textUninitFinalRunloopSync());
    try {
        if (bleLoop_) bleLoop_->runSync([this] {
            std::vector<SensorBLE::Adapter> old;
            {
                std::lock_guard lock(adaptersMutex);
                old.swap(adapters);
                adapterCount = 0;
            }
        });
        for (auto* loop : {&paramLoop_, &callbackLoop_}) {
            if (!*loop) continue;
            (*loop)->runSync([] {});
            // A completion that terminates runs on the callback loop.
            LibraryThreads::stopLoop(*loop);
        }
        LibraryThreads::stopLoop(bleLoop_);
    } catch (...) {
    }
    controllerInfo(textUninitDone());
}

// The work of termination, on the thread that began it.
void runTermination() {
    std::shared_ptr<SensorControllerImpl> controller;
    {
        std::lock_guard lock(g_instanceMutex);
        controller = g_instance;
    }
    if (controller) controller->uninit();
    // What uninit woke ends now: its last instructions must not outlive an
    // unload. A thread that does not end in time is named in the log.
    swallow([&] {
        LibraryThreads::joinAll(controller ? controller->options.workerWaitLimit
                                           : SensorControllerOptions{}.workerWaitLimit);
    });
    // The simulated radio stands in for the platform's stack, but its
    // threads run this library's code: they end here, before an unload.
    swallow([] {
        sim::stopEnvironmentSensorClocks();
        sim::Radio::instance().stopThreads();
    });
    Logger::instance().stop();
}

void terminate() {
    Termination& state = termination();
    {
        std::unique_lock lock(state.mutex);
        if (state.stage != Termination::Stage::NotBegun) {
            awaitTermination(state, lock);
            return;
        }
        state.stage = Termination::Stage::Running;
        state.runner = std::this_thread::get_id();
        state.runnerName = currentThreadName();
    }
    swallow(runTermination);
    {
        std::lock_guard lock(state.mutex);
        state.stage = Termination::Stage::Ended;
    }
    state.ended.notify_all();
}

}  // namespace sensor
