// A GoogleTest fixture base that starts one Dovecot for the whole suite
// (from the main thread, as the server requires) and stops it at the end.
#pragma once

#include "support/dovecot.hpp"

#include <gtest/gtest.h>

namespace tidepost::testsupport {

class DovecotSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = Dovecot::start().release(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline Dovecot* server = nullptr;
};

}  // namespace tidepost::testsupport
