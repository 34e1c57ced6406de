// The Authentication-Results reader: which domains a receiving server
// vouches for by DKIM, in the syntax servers really write (comments,
// versions, quoted values, white space around "="), and that only the
// header the receiving server wrote on top of a message counts, and only
// when it names the server the mailbox trusts; what learning that server
// takes.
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

// The Received field of the hop that brought the mail to the user's server.
const std::string kHop = "Received: from mail.sender.example by mx.example.net; Thu, 1 May 2025 08:00:00 +0000\r\n";
const std::string kOurs = "Authentication-Results: mx.example.net; dkim=pass header.d=platform.example\r\n";

TEST(AuthResults, OnlyTheTopmostHeaderOfATrustedServerCounts) {
    const std::vector<std::string> trusted = {"mx.example.net"};
    const struct {
        std::string raw;
        Domains want;
    } cases[] = {
        {"Authentication-Results: mx.example.net;\r\n\tdkim=pass header.d=platform.example\r\n" + kHop + "From: a@b\r\n\r\nbody",
         {"platform.example"}},
        // a sender's own header below the receiving server's failing one
        {"Authentication-Results: mx.example.net; dkim=fail header.d=platform.example\r\n"
         "authentication-results: forged.example; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n",
         {}},
        {"AUTHENTICATION-RESULTS: mx.example.net; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {"platform.example"}},
        {"From: a@b\r\n" + kHop + "\r\n" + kOurs, {}},
        {"From: a@b\r\n\r\n", {}},
        // the id in another case, with a trailing dot, quoted, or with a version
        {"Authentication-Results: MX.Example.NET.; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {"platform.example"}},
        {"Authentication-Results: \"mx.example.net\" 1; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {"platform.example"}},
        {"Authentication-Results: (ours) mx.example.net 1 ; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n",
         {"platform.example"}},
        // another server's id, or one that only begins like ours
        {"Authentication-Results: mx.evil.example; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {}},
        {"Authentication-Results: mx.example.net.evil.example; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {}},
        {"Authentication-Results: ; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {}},
        // ours lower down, under a sender's
        {"Authentication-Results: mx.evil.example; dkim=pass header.d=platform.example\r\n" + kOurs + kHop + "\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_dkim_pass_domains(c.raw, trusted), c.want) << c.raw;
    // nothing trusted, or an empty id: nothing counts
    const std::string ours = kOurs + kHop + "\r\n";
    EXPECT_EQ(trusted_dkim_pass_domains(ours, {}), Domains{});
    EXPECT_EQ(trusted_dkim_pass_domains("Authentication-Results: ; dkim=pass header.d=platform.example\r\n" + kHop + "\r\n", {""}),
              Domains{});
    EXPECT_EQ(trusted_dkim_pass_domains(ours, {"MX.EXAMPLE.NET."}), Domains{"platform.example"});
}

// Which header the receiving server wrote, read from where the Received
// fields stand: every server on the way adds one on top, so a header with
// one above it was there before the last hop, and a message with none below
// it never came through a server.
TEST(AuthResults, TheReceivingServersHeaderStandsAboveEveryReceivedField) {
    const std::string sender_hop = "Received: from pc.sender.example by mail.sender.example; Thu, 1 May 2025 07:59:00 +0000\r\n";
    const std::string theirs = "Authentication-Results: mx.sender.example; dkim=pass header.d=platform.example\r\n";
    const struct {
        const char* name;
        std::string raw;
        std::string id;  // `receiving_authserv_id`; empty: none can be told
    } cases[] = {
        {"ours over the last hop", kOurs + kHop + sender_hop + "From: a@b\r\n\r\n", "mx.example.net"},
        {"ours over the last hop, a sender's further down", kOurs + kHop + theirs + sender_hop + "\r\n", "mx.example.net"},
        {"ours folded, fields between", "X-Spam: no\r\n" + kOurs + "Return-Path: <a@b>\r\n" + kHop + "\r\n", "mx.example.net"},
        {"a hop above: written before the mail came in", kHop + kOurs + sender_hop + "\r\n", ""},
        {"a sender's own, under the hops", kHop + sender_hop + theirs + "\r\n", ""},
        {"no hop at all: never came through a server", kOurs + "From: a@b\r\n\r\n", ""},
        {"hops above only", kHop + kOurs + "\r\n", ""},
        {"a hop only in the body", kOurs + "From: a@b\r\n\r\n" + kHop, ""},
        {"no header", kHop + "From: a@b\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receiving_authserv_id(c.raw), c.id) << c.name;
        EXPECT_EQ(trusted_dkim_pass_domains(c.raw, {"mx.example.net", "mx.sender.example"}).empty(), c.id.empty()) << c.name;
    }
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
