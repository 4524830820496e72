/*
 * Holds each thread's last failure text and sets it when an export fails.
 */
#include "LastError.h"

namespace brenix {

std::string& last_error() {
    thread_local std::string text;
    return text;
}

int fail(std::string_view text) {
    last_error().assign(text);
    return 0;
}

}  // namespace brenix
