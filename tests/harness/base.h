// What every room of the harness shares: a step's outcome, the error of a
// wait that could not be met, a bounded wait, files, and a test's scratch
// folder.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace harness {

// Whether a step was done and, when it was not, why: what every harness step
// returns, so that a failure can say what went wrong.
struct [[nodiscard]] Outcome {
    bool ok = false;
    std::string why;
    explicit operator bool() const { return ok; }
};

// A harness wait that ran out of time or found nothing to wait for: what it
// waited for, for the test's failure message. GoogleTest fails the running
// case with it; the stress scenarios report it and fail.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Asks `done` every millisecond until it says yes, for `seconds` at most;
// the failure says what was waited for.
Outcome eventually(const std::function<bool()>& done, double seconds, const std::string& what);

// The contents of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// A fresh directory under /tmp for one test's files; throws Stuck when none
// can be made, so that no test works in /tmp itself.
std::string scratch_dir();

} // namespace harness
