// The Authentication-Results reader: which domains a receiving server
// vouches for by DKIM, in the syntax servers really write (comments,
// versions, quoted values, white space around "="), and that only the
// topmost header of a message counts, and only when it names the server
// the mailbox trusts; what learning that server takes.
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

TEST(AuthResults, OnlyTheTopmostHeaderOfATrustedServerCounts) {
    const std::vector<std::string> trusted = {"mx.example.net"};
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
        // the id in another case, with a trailing dot, quoted, or with a version
        {"Authentication-Results: MX.Example.NET.; dkim=pass header.d=platform.example\r\n\r\n", {"platform.example"}},
        {"Authentication-Results: \"mx.example.net\" 1; dkim=pass header.d=platform.example\r\n\r\n", {"platform.example"}},
        {"Authentication-Results: (ours) mx.example.net 1 ; dkim=pass header.d=platform.example\r\n\r\n", {"platform.example"}},
        // another server's id, or one that only begins like ours
        {"Authentication-Results: mx.evil.example; dkim=pass header.d=platform.example\r\n\r\n", {}},
        {"Authentication-Results: mx.example.net.evil.example; dkim=pass header.d=platform.example\r\n\r\n", {}},
        {"Authentication-Results: ; dkim=pass header.d=platform.example\r\n\r\n", {}},
        // ours lower down, under a sender's
        {"Authentication-Results: mx.evil.example; dkim=pass header.d=platform.example\r\n"
         "Authentication-Results: mx.example.net; dkim=pass header.d=platform.example\r\n\r\n",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_dkim_pass_domains(c.raw, trusted), c.want) << c.raw;
    // nothing trusted, or an empty id: nothing counts
    const char* ours = "Authentication-Results: mx.example.net; dkim=pass header.d=platform.example\r\n\r\n";
    EXPECT_EQ(trusted_dkim_pass_domains(ours, {}), Domains{});
    EXPECT_EQ(trusted_dkim_pass_domains("Authentication-Results: ; dkim=pass header.d=platform.example\r\n\r\n", {""}), Domains{});
    EXPECT_EQ(trusted_dkim_pass_domains(ours, {"MX.EXAMPLE.NET."}), Domains{"platform.example"});
}

TEST(AuthResults, AServerIdIsLearntOnlyFromEnoughUniformVariedMail) {
    auto mail = [](std::size_t n, std::string id, std::size_t domains) {
        std::vector<Sample> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({id, "d" + std::to_string(i % domains) + ".example"});
        return out;
    };
    EXPECT_EQ(learnt_id(mail(kLearnFrom, "mx.example.net", 3)), "mx.example.net");
    EXPECT_EQ(learnt_id(mail(kLearnFrom - 1, "mx.example.net", 3)), "");  // too little mail
    EXPECT_EQ(learnt_id(mail(kLearnFrom, "mx.example.net", 2)), "");      // too few senders
    EXPECT_EQ(learnt_id(mail(kLearnFrom, "", 5)), "");                    // no header at all
    auto varied = mail(kLearnFrom, "mx.example.net", 5);
    varied[7].topmost_id = "mx.other.example";
    EXPECT_EQ(learnt_id(varied), "");  // ids that differ teach nothing
    // only the newest count: an odd id further back does not matter
    auto longer = mail(kLearnFrom + 1, "mx.example.net", 5);
    longer.back().topmost_id = "old.example";
    EXPECT_EQ(learnt_id(longer), "mx.example.net");
}

}  // namespace
}  // namespace tidepost::mail::wire::auth_results
