#pragma once
// A test that needs a sound server or a program skips when the machine lacks it, and fails
// instead when the environment says QV_REQUIRE_SERVICES=1 (the CI run): there a missing service
// is a broken machine, and a suite that passes by skipping proves nothing.

#include <gtest/gtest.h>

namespace qv::testing {

// True when QV_REQUIRE_SERVICES is set to anything but "" or "0". Any thread.
bool servicesRequired();

}  // namespace qv::testing

// Skips the test (or fails it when services are required) unless `cond` holds; returns from the
// calling function either way, like GTEST_SKIP() and FAIL(). Use in SetUp() or a test body.
#define QV_REQUIRE_OR_SKIP(cond, why)                                     \
    do {                                                                  \
        if (!(cond)) {                                                    \
            if (::qv::testing::servicesRequired())                        \
                GTEST_FAIL() << (why) << " (QV_REQUIRE_SERVICES is set)"; \
            else                                                          \
                GTEST_SKIP() << (why);                                    \
        }                                                                 \
    } while (0)
