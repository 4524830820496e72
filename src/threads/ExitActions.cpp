#include "ExitActions.h"

#include <atomic>

namespace sensor {
namespace {

// Each taken by the run that does it: an exit hook registered twice, or an
// unload after the exit began, runs none twice.
std::atomic<ExitAction> g_exitActions[kExitActions];

}  // namespace

bool runAtExit(ExitAction action) noexcept {
    for (auto& slot : g_exitActions) {
        ExitAction empty = nullptr;
        if (slot.compare_exchange_strong(empty, action)) return true;
    }
    return false;
}

void runExitActions() noexcept {
    for (auto& slot : g_exitActions)
        if (const ExitAction action = slot.exchange(nullptr)) action();
}

}  // namespace sensor
