#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CheckedMutex.h"

namespace sensor::LockRule {

namespace {

// A thread holds few locks at once; a deeper nesting is counted but only
// the first names are kept for the report.
constexpr int kNamesKept = 16;

struct HeldLocks {
    int count = 0;
    const char* names[kNamesKept] = {};
};

thread_local HeldLocks tHeld;

void abortWithReport(const char* where, const std::string& held) {
    // Standard error only: the logger takes locks of its own, and the
    // harnesses that link this area alone have none.
    const std::string text = brokenRuleText(where, held);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

std::atomic<Reaction> gReaction{&abortWithReport};

bool sameName(const char* left, const char* right) {
    return left == right || (left != nullptr && right != nullptr && std::strcmp(left, right) == 0);
}

// Takes the most recent entry of `name` off the list; false when none is there.
bool removeLatest(const char* name) {
    HeldLocks& held = tHeld;
    const int kept = held.count < kNamesKept ? held.count : kNamesKept;
    for (int i = kept - 1; i >= 0; --i) {
        if (!sameName(held.names[i], name)) continue;
        for (int j = i; j + 1 < kept; ++j) held.names[j] = held.names[j + 1];
        --held.count;
        return true;
    }
    return false;
}

}  // namespace

void noteLocked(const char* name) noexcept {
    HeldLocks& held = tHeld;
    if (held.count < kNamesKept) held.names[held.count] = name;
    ++held.count;
}

void noteUnlocked(const char* name) noexcept {
    HeldLocks& held = tHeld;
    if (held.count == 0) return;
    // Locks need not be let go in the order they were taken (unique_lock).
    // One beyond the names kept has no entry to find: the count still drops.
    if (!removeLatest(name)) --held.count;
}

int heldCount() noexcept { return tHeld.count; }

std::string heldNames() {
    const HeldLocks& held = tHeld;
    std::string names;
    const int kept = held.count < kNamesKept ? held.count : kNamesKept;
    for (int i = 0; i < kept; ++i) {
        if (!names.empty()) names += ", ";
        names += held.names[i] ? held.names[i] : "?";
    }
    if (held.count > kept) names += ", ...";
    return names;
}

std::string brokenRuleText(const char* where, const std::string& held) {
    return std::string("lock rule broken: ") + (where ? where : "?") + " runs application code while holding " + held;
}

Reaction setReaction(Reaction reaction) noexcept {
    return gReaction.exchange(reaction ? reaction : &abortWithReport);
}

GivenUp::GivenUp(const char* name) noexcept : name_(name) {
    if constexpr (kChecked) {
        while (removeLatest(name_)) ++count_;
    }
}

GivenUp::~GivenUp() {
    if constexpr (kChecked) {
        for (int i = 0; i < count_; ++i) noteLocked(name_);
    }
}

void reportBrokenRule(const char* where) noexcept {
    try {
        gReaction.load()(where, heldNames());
    } catch (...) {
    }
}

}  // namespace sensor::LockRule
