#pragma once

#include "app/platform/platform.hpp"

#include <exception>
#include <string>

namespace app::util {

// The completion handler for a coroutine that runs on its own: an exception
// that escaped it is told on standard error, and costs only that coroutine.
inline auto ReportFailure(std::string what) {
    return [what = std::move(what)](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            platform::WriteStderr(what + ": " + e.what() + "\n");
        }
    };
}

}  // namespace app::util
