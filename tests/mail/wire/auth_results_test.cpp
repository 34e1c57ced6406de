// The Authentication-Results reader: which domains a receiving server
// vouches for by DKIM, in the syntax servers really write (comments,
// versions, quoted values, white space around "="), and that only the
// topmost header of a message counts.
#include "mail/wire/auth_results.hpp"

#include <gtest/gtest.h>

namespace tidepost::mail::wire::auth_results {
namespace {

using Domains = std::vector<std::string>;

TEST(AuthResults, DkimPassDomainsOfOneValue) {
    const struct {
        const char* value;
        Domains want;
    } cases[] = {
        {" mx.example.net; dkim=pass header.d=Platform.Example header.s=sel", {"platform.example"}},
        {"mx.example.net;\r\n dkim=pass (2048-bit key; unprotected) header.d=platform.example.; spf=pass", {"platform.example"}},
        {"mx.example.net 1; dkim/1 = pass reason=\"good sig\" header . d = platform.example", {"platform.example"}},
        {"mx.example.net; DKIM=PASS header.i=@Platform.Example", {"platform.example"}},
        {"mx.example.net; dkim=pass header.i=notice@sub.platform.example header.d=platform.example", {"platform.example"}},
        {"mx.example.net; dkim=pass header.d=\"platform.example\"", {"platform.example"}},
        {"mx.example.net; dkim=pass header.d=evil.example. header.s=platform.example", {"evil.example"}},
        {"mx.example.net; dkim=pass header.d=a.example; dkim=pass header.d=b.example", {"a.example", "b.example"}},
        {"mx.example.net; dkim=fail header.d=platform.example", {}},
        {"mx.example.net; dkim=neutral header.d=platform.example; spf=pass smtp.mailfrom=platform.example", {}},
        {"mx.example.net; dkim=pass", {}},
        {"mx.example.net; arc=pass (dkim=pass header.d=platform.example)", {}},
        {"mx.example.net; spf=pass \"; dkim=pass header.d=platform.example\"", {}},
        {"dkim=pass header.d=platform.example", {}},  // the first piece names the server, not a result
        {"mx.example.net; none", {}},
        {"", {}},
        {"mx.example.net; dkim=pass header.d=platform.example (unclosed", {"platform.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(dkim_pass_domains(c.value), c.want) << c.value;
}

TEST(AuthResults, OnlyTheTopmostHeaderCounts) {
    const struct {
        const char* raw;
        Domains want;
    } cases[] = {
        {"Authentication-Results: mx.example.net;\r\n\tdkim=pass header.d=platform.example\r\nFrom: a@b\r\n\r\nbody",
         {"platform.example"}},
        // a sender's own header below the receiving server's failing one
        {"Authentication-Results: mx.example.net; dkim=fail header.d=platform.example\r\n"
         "authentication-results: forged.example; dkim=pass header.d=platform.example\r\n\r\n",
         {}},
        {"Received: from x\r\nAUTHENTICATION-RESULTS: mx.example.net; dkim=pass header.d=platform.example\r\n\r\n",
         {"platform.example"}},
        {"From: a@b\r\n\r\nAuthentication-Results: mx.example.net; dkim=pass header.d=platform.example\r\n", {}},
        {"From: a@b\r\n\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(topmost_dkim_pass_domains(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace tidepost::mail::wire::auth_results
