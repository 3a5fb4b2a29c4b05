// SPDX-License-Identifier: LGPL-2.1-or-later
// Every test binary runs against its own private bus, started before the
// first test and stopped after the last.
#include "test-bus.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testbus::start()) {
        fprintf(stderr, "could not start the test bus\n");
        testbus::stop();
        return 1;
    }
    int status = RUN_ALL_TESTS();
    testbus::stop();
    return status;
}
