// The mail id against digests computed outside this program (sha256sum of
// the hashed text written out by hand), so a change of the hashed layout,
// the header scan or the normalisation shows up as a different digest.
#include "core/mail_id.hpp"

#include "core/util.hpp"

#include <gtest/gtest.h>

namespace tidepost {
namespace {

using core::mail_id::compute;

// sha256("tidepost:v2:id:abc@example.com\nBob <bob@y.org>\nAlice <alice@x.org>\n2024-05-01T08:30:05Z")
constexpr const char* kBasic = "f23ca43af8a98c4442ad9c4cfa74498eb3b678de7f916c9dea47dbac237cdbbb";
// the same without the arrival text
constexpr const char* kBasicNoArrival = "d68657b3b8dbacaa42d8ec35b8c2b87a574cc5b71a23914ec17b6fad8b10ad37";
// sha256("tidepost:v2:id:\n\nf@x\n")
constexpr const char* kOnlyFrom = "413e9ca4b6ea4e64ea1b945ed8b618a3c71bd6c5df79df9f0b5ebd787ca2a161";
// sha256("tidepost:v2:id:\nd@y\nf@x\n")
constexpr const char* kDeliveredTo = "28b0bbe1aed671064ac39fe05e151c9efabce342d6ccf37845115b527830a829";
// sha256("tidepost:v2:id:\n\n\n")
constexpr const char* kNothing = "7285fe8fc891c3c4bd1d914d13aefb57b84738f1a17eac86445a5e54d41bcc4d";
// sha256("tidepost:v2:id:foobar\n\n\n")
constexpr const char* kIdFoobar = "d725909eca21061e7d1897b39218e93f36ae52b0353b5ef6e67137f3628ed2b1";
// sha256("tidepost:v2:id:<foo@x\n\n\n")
constexpr const char* kIdOnlyLt = "4e8a188d077afc16de64251ec98eccc0e3bbda0c12cbefd78024d24ea115cee2";
// sha256("tidepost:v2:id:a>b<c\n\n\n")
constexpr const char* kIdLtAfterGt = "fd5db26d04adaedcb2c73a5fd2209a03fd5d0369a29c2b9d23df4e22ac0a7244";
// sha256("tidepost:v2:id:\n\n\xe9t\xe9 <e@x>\n")
constexpr const char* kLatin1From = "f15f89871101063e69514bfb473189ab4a2a1fde9eaf5c232bae9628127e91e7";
// sha256("tidepost:v2:id:\n\na\fb\n")
constexpr const char* kFormFeedFrom = "d76bdd7224dbe978efad0dab1918cab02f3f9d23eec0db6788cdd21cc3844d4a";

// Each case runs a raw mail through compute and compares the SHA-256 of the normalised fields.
// Cases that share a digest constant must normalise to the same text, whatever their line ends,
// folding or header order.
TEST(MailId, GoldenDigests) {
    const std::string arrival = "2024-05-01T08:30:05Z";
    struct Case {
        const char* what;
        // The header block ends at the first empty line or, as several cases without one show, at
        // the end of the input.
        std::string raw;
        // Goes in as the last hashed field. When it is empty, the line feed in front of it is
        // still hashed, which is why the text behind kOnlyFrom ends in one.
        std::string arrival;
        const char* digest;
    };
    const Case cases[] = {
        {"CR LF", "Message-ID: <Abc@Example.COM>\r\nTo: Bob <bob@y.org>\r\nFrom: Alice <alice@x.org>\r\nSubject: s\r\n\r\nbody",
         arrival, kBasic},
        {"LF", "Message-ID: <Abc@Example.COM>\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n\nbody", arrival, kBasic},
        {"folded To and From",
         "Message-ID: <Abc@Example.COM>\r\nTo: Bob\r\n   <bob@y.org>\r\nFrom:\r\n\tAlice\r\n <alice@x.org>  \r\n\r\n", arrival,
         kBasic},
        {"Message-ID case and blanks inside", "Message-ID: < ABC@ example.com >\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n",
         arrival, kBasic},
        {"folded Message-ID", "Message-ID:\n <abc@\n example.com>\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n", arrival,
         kBasic},
        {"header names in any case, blank before colon",
         "MESSAGE-id : <abc@example.com>\nTO\t: Bob <bob@y.org>\nfrom: Alice <alice@x.org>\n", arrival, kBasic},
        {"first of two Message-IDs, To and From",
         "Message-ID: <abc@example.com>\nMessage-ID: <other@x>\nTo: Bob <bob@y.org>\nTo: x\nFrom: Alice <alice@x.org>\nFrom: y\n",
         arrival, kBasic},
        {"no arrival text", "Message-ID: <abc@example.com>\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n", "",
         kBasicNoArrival},
        {"nothing after the header block counts",
         "Message-ID: <abc@example.com>\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n\nFrom: z\n", "", kBasicNoArrival},
        {"empty To wins over Delivered-To", "To:\r\nDelivered-To: d@y\r\nFrom: f@x\r\n\r\n", "", kOnlyFrom},
        {"no To: Delivered-To", "Delivered-To: d@y\r\nFrom: f@x\r\n\r\n", "", kDeliveredTo},
        {"first line empty: no headers", "\r\nMessage-ID: <a@b>\r\nTo: t\r\nFrom: f\r\n", "", kNothing},
        {"empty input", "", "", kNothing},
        {"Message-ID without brackets", "Message-ID:  Foo Bar \n", "", kIdFoobar},
        {"Message-ID with only <", "Message-ID: <Foo@X\n", "", kIdOnlyLt},
        {"Message-ID with < after >", "Message-ID: a>b<c\n", "", kIdLtAfterGt},
        {"Message-ID <>", "Message-ID: <>\n", "", kNothing},
        {"stray line does not end the header block", "Subject: s\nno colon here\nFrom: f@x\n\n", "", kOnlyFrom},
        {"continuation after a stray line is ignored", "From: f@x\nstray\n  more\n", "", kOnlyFrom},
        {"continuation of a header line with leading colon", ": x\n y\nFrom: f@x\n", "", kOnlyFrom},
        {"last line without line feed", "From: f@x", "", kOnlyFrom},
        {"bytes that are not UTF-8", "From: \xe9t\xe9   <e@x>\n", "", kLatin1From},
        {"form feed is not white space", "From: a\fb\n", "", kFormFeedFrom},
    };
    // A continuation line belongs to the line directly before it. After a stray line, or one with
    // an empty header name, it is dropped along with that line, and the scan goes on to find the
    // later From.
    for (const auto& k : cases) EXPECT_EQ(compute(k.raw, k.arrival), k.digest) << k.what;
}

// Guards the other direction: loosening the normalisation would merge mails that have separate ids
// today, and would change ids already computed.
TEST(MailId, WhatIsNotNormalisedMakesADifferentId) {
    const std::string base = "Message-ID: <a@b>\nTo: Bob <bob@y.org>\nFrom: Alice <alice@x.org>\n";
    // The reference has no arrival text, and each variant below departs from it in one field only.
    const std::string id = compute(base, "");
    // Just the B of the display name changes. Lower-casing applies to the Message-ID and not to
    // To.
    EXPECT_NE(compute("Message-ID: <a@b>\nTo: bob <bob@y.org>\nFrom: Alice <alice@x.org>\n", ""), id);
    // The address is the same, yet the id differs, because the display name is hashed as part of
    // From.
    EXPECT_NE(compute("Message-ID: <a@b>\nTo: Bob <bob@y.org>\nFrom: A. <alice@x.org>\n", ""), id);
    // The same mail with and without an arrival text has two ids, so callers must supply it
    // consistently to find an id again.
    EXPECT_NE(compute(base, "2024-05-01T08:30:05Z"), id);
}

TEST(MailId, ArrivalTextDropsTheFraction) {
    struct Case {
        const char* rfc3339;
        const char* arrival;
    };
    // Offsets are converted to UTC first: 10:30:05+02:00 becomes 08:30:05Z. The 1969 case shows
    // that the fraction is rounded down and not towards zero: half a second before the epoch stays
    // at 23:59:59, where cutting towards zero would give 1970-01-01T00:00:00Z.
    const Case cases[] = {
        {"2024-05-01T08:30:05.900Z", "2024-05-01T08:30:05Z"},
        {"2024-05-01T10:30:05.999999+02:00", "2024-05-01T08:30:05Z"},
        {"2024-01-01T00:59:59-01:00", "2024-01-01T01:59:59Z"},
        {"1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59Z"},
    };
    for (const auto& k : cases) {
        auto t = core::util::parse_rfc3339(k.rfc3339);
        // Stops the test on a failed parse, since the next line dereferences the optional.
        ASSERT_TRUE(t.has_value()) << k.rfc3339;
        // The result has the form of the arrival text in the digest cases above: UTC, whole
        // seconds, closing Z.
        EXPECT_EQ(core::mail_id::internal_date(*t), k.arrival) << k.rfc3339;
    }
}

}  // namespace
}  // namespace tidepost
