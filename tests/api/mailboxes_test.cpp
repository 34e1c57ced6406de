// The connect body of the mailbox page and the mailbox list's rows.
#include "api/mailboxes.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tidepost::api::mailboxes {
namespace {

using nlohmann::json;
using mail::smtp::SmtpSecurity;

// The settings the connect route builds from a body; an unreadable body
// counts as an empty one.
std::expected<mail::ServerSettings, std::string> settings_of(std::string_view text) {
    // A body that fails to parse is swapped for a default-built one, so its parse error is dropped
    // here. An error that reaches a test through this helper therefore comes from settings(), such
    // as a bad port.
    return ConnectBody::from_text(text).value_or(ConnectBody{}).settings();
}

TEST(ConnectBody, ReadsMembersAndRefusesMalformedBodies) {
    // The body mixes accepted forms: one port as text and one as a number, a null host, and an
    // unknown member whose nested port must not disturb the outer one.
    auto b = ConnectBody::from_text(
        R"({"email":" A@Example.COM ","host":"Imap.Example.com ","port":"993","password":"p w","secure":false,
            "smtpHost":null,"smtpPort":587,"smtpSecurity":"starttls","progressId":"p1","other":{"port":1}})");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->normalized_email(), "a@example.com");
    EXPECT_EQ(b->password, "p w");
    EXPECT_FALSE(b->smtp_host.has_value());
    EXPECT_EQ(b->progress_id, "p1");
    auto s = b->settings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->host, "imap.example.com");
    EXPECT_EQ(s->port, 993);
    EXPECT_FALSE(s->secure);
    // A null smtpHost is an empty optional in the body but becomes an empty string in the
    // settings.
    EXPECT_EQ(s->smtp_host, "");
    EXPECT_EQ(s->smtp_port, 587);
    EXPECT_EQ(s->smtp_security, SmtpSecurity::StartTls);

    // In turn: cut-off JSON, a repeated member, a number for a text, a text for a bool, text after
    // the object, and an array at the top.
    for (const char* bad : {"{", R"({"email":"a","email":"b"})", R"({"email":1})", R"({"secure":"yes"})", R"({} x)", "[]"}) {
        EXPECT_FALSE(ConnectBody::from_text(bad).has_value()) << bad;
    }
    EXPECT_TRUE(ConnectBody::from_text(" {} \n").has_value());
}

TEST(ConnectBody, DefaultsAndSecurityTexts) {
    auto empty = settings_of("{");  // not JSON: all defaults
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->port, 993);
    EXPECT_EQ(empty->smtp_port, 465);
    EXPECT_TRUE(empty->secure);
    EXPECT_EQ(empty->smtp_security, SmtpSecurity::Tls);

    struct Case {
        const char* security;
        SmtpSecurity want;
    };
    // The match is exact: another case, a leading space or an unknown word gives Tls, and none of
    // these is an error.
    for (const auto& c : std::vector<Case>{{"none", SmtpSecurity::None},
                                           {"starttls", SmtpSecurity::StartTls},
                                           {"StartTLS", SmtpSecurity::Tls},
                                           {" none", SmtpSecurity::Tls},
                                           {"tls", SmtpSecurity::Tls},
                                           {"anything", SmtpSecurity::Tls}}) {
        auto s = settings_of(json{{"smtpSecurity", c.security}}.dump());
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->smtp_security, c.want) << c.security;
    }
    // A bad port, unlike a bad security text, makes settings() fail, and the error is the JSON
    // name of the member at fault.
    EXPECT_EQ(settings_of(R"({"port":"x"})").error(), "port");
    EXPECT_EQ(settings_of(R"({"smtpPort":0})").error(), "smtpPort");
}

TEST(ConnectBody, PortOf) {
    struct Case {
        // An empty optional is an absent member, as opposed to a JSON null; both take the default.
        std::optional<json> value;
        std::optional<std::uint16_t> want;
    };
    // An empty want means refused. Text may have outer spaces or a plus sign, but needs digits and
    // nothing else. Valid ports run from 1 to 65535, so 65536 must not wrap to 0, and 993.0 is
    // refused because it is a floating-point value.
    std::vector<Case> cases = {
        {std::nullopt, 993},   {json(nullptr), 993}, {json(143), 143},     {json("+993"), 993}, {json(" 994 "), 994},
        {json(65535), 65535},  {json(65536), {}},    {json(0), {}},        {json("0"), {}},     {json("99x"), {}},
        {json(""), {}},        {json(true), {}},     {json(-1), {}},       {json(993.0), {}},   {json("+"), {}},
        {json("-993"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port_of(c.value, 993), c.want) << (c.value ? c.value->dump() : "absent");
    }
}

TEST(MailboxList, SignatureStatesPerRow) {
    json rows = json::parse(R"([{"id":"1","email":" A@X.com "},{"id":"2","email":"b@x.com"},{"id":"3","email":7},{"id":"4"}])");
    // Taken before the first call, which writes into rows.
    json copy = rows;
    add_signature_states(rows, std::map<std::string, bool>{{"a@x.com", true}, {"b@x.com", false}});
    EXPECT_EQ(rows.dump(),
              R"([{"email":" A@X.com ","has_signature":true,"id":"1"},{"email":"b@x.com","has_signature":false,"id":"2"},)"
              R"({"email":7,"has_signature":false,"id":"3"},{"has_signature":false,"id":"4"}])");
    // Without a map the rows get null instead of false.
    add_signature_states(copy, std::nullopt);
    for (const auto& row : copy) EXPECT_TRUE(row.at("has_signature").is_null());
}

}  // namespace
}  // namespace tidepost::api::mailboxes
