#include "SensorControllerImpl.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "BinReplay.h"
#include "BleLogForwarder.h"
#include "BumbleBridge.h"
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
#include "threads/NeverDestroyed.h"
#include "threads/ProcessExit.h"

namespace sensor {

namespace {

// The process-wide controller. Guarded by g_instanceMutex, which creation
// holds for the whole of init so that concurrent callers wait for it. Never
// released: at process exit the controller's threads still run and use it.
sensor::Mutex g_instanceMutex{"SensorControllerImpl.g_instanceMutex"};
NeverDestroyed<std::shared_ptr<SensorControllerImpl>> g_instance;
// Whether a controller was ever made: only then has an unload anything to end.
std::atomic<bool> g_controllerMade{false};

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
    // How long a caller that did not begin termination waits for it, and an
    // unload for the library's threads: termination's own bound, taken when
    // it began (SensorControllerImpl::terminationBound).
    std::chrono::milliseconds waitLimit{0};
};

// The simulated radio's threads end within this (sim::Radio::stopThreads),
// and the log's writer flushes within about as long.
constexpr std::chrono::milliseconds kRadioThreadsBound{2000};
constexpr std::chrono::milliseconds kLogFlushBound{2000};
// The loops' last tasks and the answers termination gives.
constexpr std::chrono::milliseconds kTerminationMargin{1000};

// What termination does after the controller's shutdown, with or without a
// controller (runTermination): the last join of the library's threads, the
// simulated radio's threads and the log's flush.
std::chrono::milliseconds afterShutdownBound(std::chrono::milliseconds workerWaitLimit) {
    return workerWaitLimit + kRadioThreadsBound + kLogFlushBound + kTerminationMargin;
}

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
    if (state.ended.wait_for(lock, state.waitLimit, [&] { return state.stage == Termination::Stage::Ended; }))
        return;
    const std::string runner = state.runnerName;
    lock.unlock();
    swallow([&] {
        Logger::instance().logController(LogLevel::WARNING, "SensorController", textThreadLeftRunning() + runner);
    });
}

std::chrono::milliseconds terminationWaitLimit() {
    Termination& state = termination();
    std::lock_guard lock(state.mutex);
    return state.waitLimit;
}

std::string currentThreadName() {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The unload waits for termination to end, wherever it runs, and then for
// every thread the library started to leave the library's code, the one that
// ran termination included (a callback that went on after its sen_terminate,
// completions a released loop still runs), and those termination gave up on.
// Then the dongle bridge, which outlives this library, stops calling into it.
// Unloading is the only work of this library's destructor functions.
//
// Linux has no unload notification that tells dlclose from exit:
// - a library loaded with the program is never unloaded, so this runs only
//   at exit: it begins the exit (the exit hook, run now) and does nothing
//   more, whenever the library was first used;
// - a library loaded later runs its exit hook before its destructor
//   functions when the process exits, and after them when it is unloaded
//   (src/threads/OwnedThread.cpp says why): processExiting() tells them apart.
// At exit this does nothing: the process ends with its threads.
bool g_loadedWithTheProgram = false;

// Told at load, before a library loaded later joins the program's scope, by
// a name only this library exports: an application may define a name of the
// C interface itself (a wrapper of sen_terminate) and be found first.
__attribute__((constructor)) void noteHowTheLibraryLoaded() {
    g_loadedWithTheProgram = loadedWithTheProgram("libsensor_load_probe");
}

__attribute__((destructor)) void onLibraryUnload() {
    if (g_loadedWithTheProgram) exitBegins();
    if (processExiting()) return;
    if (g_controllerMade.load())
        swallow([] {
            terminate();
            LibraryThreads::joinAll(terminationWaitLimit());
        });
    swallow([] { SensorBLE::BumbleBridge::stopEventsForUnload(); });
}

std::shared_ptr<kev::EventLoop> defaultMakeLoop(const std::string& name) { return kev::EventLoop::create(name); }

void defaultStartThread(std::function<void()> body) { LibraryThreads::start("sen-worker", std::move(body)); }

void controllerInfo(const std::string& text) { Logger::instance().controllerInfo(text); }

}  // namespace

// Exported only for noteHowTheLibraryLoaded to find.
extern "C" __attribute__((visibility("default"))) void libsensor_load_probe() {}

// ---- creation ------------------------------------------------------------------

std::shared_ptr<SensorControllerImpl> SensorControllerImpl::getInstance() {
    std::lock_guard lock(g_instanceMutex);
    if (*g_instance) return *g_instance;
    // The exit makes nothing: the process is ending around it.
    if (processExiting()) return nullptr;
    auto controller = std::make_shared<SensorControllerImpl>(Key{}, SensorControllerOptions{});
    controller->init();
    *g_instance = controller;
    g_controllerMade = true;
    return controller;
}

std::shared_ptr<SensorControllerImpl> SensorControllerImpl::existing() {
    std::lock_guard lock(g_instanceMutex);
    return *g_instance;
}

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

std::chrono::milliseconds SensorControllerImpl::terminationBound() {
    std::size_t profiles = 0;
    {
        std::lock_guard lock(registryMutex);
        profiles = sensors.size();
    }
    // uninit: the workers, the replays, each sensor in turn, the synchronised starts.
    return 2 * options.workerWaitLimit + options.replayWaitLimit +
           static_cast<int>(profiles) * SensorProfileImpl::shutdownBound() + afterShutdownBound(options.workerWaitLimit);
}

// The work of termination, on the thread that began it.
void runTermination(const std::shared_ptr<SensorControllerImpl>& controller) {
    if (controller) controller->uninit();
    // What uninit woke ends now: its last instructions must not outlive an
    // unload. A thread that does not end in time is named in the log, and
    // stays listed for the unload to wait for.
    swallow([&] {
        LibraryThreads::joinAll(controller ? controller->options.workerWaitLimit
                                           : SensorControllerOptions{}.workerWaitLimit);
    });
    // The simulated radio stands in for the platform's stack, but its
    // threads run this library's code: they end here, before an unload.
    swallow([] {
        sim::stopEnvironmentSensorClocks();
        sim::Radio::instance().stopThreads(kRadioThreadsBound);
    });
    Logger::instance().stop();
}

void terminate() {
    Termination& state = termination();
    std::shared_ptr<SensorControllerImpl> controller = SensorControllerImpl::existing();
    // Taken before termination begins: the registry is still whole.
    std::chrono::milliseconds bound = afterShutdownBound(SensorControllerOptions{}.workerWaitLimit);
    swallow([&] {
        if (controller) bound = controller->terminationBound();
    });
    {
        std::unique_lock lock(state.mutex);
        if (state.stage != Termination::Stage::NotBegun) {
            awaitTermination(state, lock);
            return;
        }
        state.stage = Termination::Stage::Running;
        state.runner = std::this_thread::get_id();
        state.runnerName = currentThreadName();
        state.waitLimit = bound;
    }
    swallow([&] { runTermination(controller); });
    {
        std::lock_guard lock(state.mutex);
        state.stage = Termination::Stage::Ended;
    }
    state.ended.notify_all();
}

}  // namespace sensor
