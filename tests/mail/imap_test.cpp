// The IMAP client against a real Dovecot on loopback.
#include "mail/imap.hpp"

#include "support/dovecot.hpp"

#include <gtest/gtest.h>

namespace tidepost::mail::imap {
namespace {

using testsupport::Dovecot;

// Starts one Dovecot for the whole suite and connects to it over both kinds of TLS.
class ImapDovecot : public ::testing::Test {
protected:
    // release() gives up the smart pointer's ownership, so TearDownTestSuite has to delete the
    // server.
    static void SetUpTestSuite() { server = Dovecot::start().release(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline Dovecot* server = nullptr;
};

TEST_F(ImapDovecot, ConnectsInBothTlsModes) {
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "implicit TLS" : "STARTTLS");
        auto s = connect(server->config("alice@tidepost.test", secure));
        ASSERT_TRUE(s.has_value()) << s.error().full() << "\n" << server->log();
        auto v = open_folder(*s, "INBOX");
        ASSERT_TRUE(v.has_value()) << v.error().full();
        // IMAP does not allow zero as a UIDVALIDITY, so a nonzero value shows one was read.
        EXPECT_NE(*v, 0u);
        EXPECT_TRUE(s->logout().has_value());
    }
}

}  // namespace
}  // namespace tidepost::mail::imap
