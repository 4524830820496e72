#pragma once
// The one guard around every bx_* body: no C++ exception leaves the library;
// one that would becomes the calling thread's last error and `onError`.
#include "LastError.h"

#include <exception>
#include <string>

namespace brenix {

template <class Body, class Result>
Result guarded(Body&& body, Result onError) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            fail(std::string("internal error: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            fail("internal error");
        } catch (...) {
        }
    }
    return onError;
}

}  // namespace brenix
