#include "LockRule.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenix::lock_rule {

namespace {

// A thread holds few of our locks at once; a deeper nesting is counted, and
// only the first names are kept for the report.
constexpr int kNamesKept = 8;

struct HeldLocks {
    int count = 0;
    const char* names[kNamesKept] = {};
};

thread_local HeldLocks t_held;

bool sameName(const char* left, const char* right) {
    return left == right || (left != nullptr && right != nullptr && std::strcmp(left, right) == 0);
}

// Takes the most recent entry of `name` off the list; false when none is there.
bool removeLatest(const char* name) {
    HeldLocks& held = t_held;
    const int kept = held.count < kNamesKept ? held.count : kNamesKept;
    for (int i = kept - 1; i >= 0; --i) {
        if (!sameName(held.names[i], name)) continue;
        for (int j = i; j + 1 < kept; ++j) held.names[j] = held.names[j + 1];
        --held.count;
        return true;
    }
    return false;
}

void abortWithReport(const char* where, const std::string& heldNames) {
    std::fprintf(stderr, "[brenix] %s\n", broken_rule_text(where, heldNames).c_str());
    std::fflush(stderr);
    std::abort();
}

std::atomic<Reaction> g_reaction{&abortWithReport};

}  // namespace

void note_locked(const char* name) noexcept {
    HeldLocks& held = t_held;
    if (held.count < kNamesKept) held.names[held.count] = name;
    ++held.count;
}

void note_unlocked(const char* name) noexcept {
    HeldLocks& held = t_held;
    if (held.count == 0) return;
    // Locks need not be let go in the order they were taken (unique_lock).
    // One beyond the names kept has no entry to find: the count still drops.
    if (!removeLatest(name)) --held.count;
}

int held_count() noexcept { return t_held.count; }

std::string held_names() {
    const HeldLocks& held = t_held;
    std::string names;
    const int kept = held.count < kNamesKept ? held.count : kNamesKept;
    for (int i = 0; i < kept; ++i) {
        if (!names.empty()) names += ", ";
        names += held.names[i] != nullptr ? held.names[i] : "?";
    }
    if (held.count > kept) names += ", ...";
    return names;
}

Reaction set_reaction(Reaction reaction) noexcept {
    return g_reaction.exchange(reaction != nullptr ? reaction : &abortWithReport);
}

std::string broken_rule_text(const char* where, const std::string& heldNames) {
    return std::string("lock rule broken: ") + (where != nullptr ? where : "?") + " runs while holding " + heldNames;
}

void report_broken_rule(const char* where) noexcept {
    try {
        g_reaction.load()(where, held_names());
    } catch (...) {
    }
}

GivenUp::GivenUp(const char* name) noexcept : name_(name) {
    if constexpr (kChecked) {
        while (removeLatest(name_)) ++count_;
    }
}

GivenUp::~GivenUp() {
    if constexpr (kChecked) {
        for (int i = 0; i < count_; ++i) note_locked(name_);
    }
}

}  // namespace brenix::lock_rule
