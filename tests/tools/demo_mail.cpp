// The demo's mail servers: a private Dovecot and an SMTP sink on loopback
// (host name "localhost" unless another is given; it must resolve to
// 127.0.0.1; certificates from a throw-away CA), one user
// whose INBOX is filled from a folder of messages, a second user
// ("second@tidepost.test", password "second-pass") with an empty INBOX to
// connect as another mailbox and, with --team-messages, the demo team's
// mailbox ("team@tidepost.test", password "team-pass") whose INBOX is filled
// from that folder; the SMTP sink takes any of them and keeps what it
// is sent (in the folder of --sent, else one of its own):
//   demo_mail --messages DIR [--host NAME] [--user ADDRESS] [--password TEXT] [--sent DIR]
//             [--team-messages DIR] [--refuse-rcpt ADDRESS]... [--hold-data FILE]
// (the sink answers 550 to each --refuse-rcpt recipient, for tests of a refused send,
// and answers DATA only once FILE exists, for tests of a delivery under way).
// Each "*.eml" file of DIR is appended over IMAP with its modification time
// (scripts/demo-mail.py writes such a folder, each file's time its message's
// date) as its arrival time, INTERNALDATE, oldest first: the server numbers
// the mail in the order it arrived, so the lowest UID is the oldest mail, as
// in a mailbox that has received it over time. Prints one JSON
// line with what a mailbox needs ({"host", "imapPort", "smtpPort", "user",
// "password", "caFile", "messages", "sentFolder", "second": {"user",
// "password"}}, and "team": {"user", "password", "messages"} with
// --team-messages) and
// runs until SIGTERM or SIGINT.
#include "support/dovecot.hpp"
#include "support/smtp_sink.hpp"
#include "support/stop_signal.hpp"
#include "support/test_ca.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// a second user of the same servers, with an empty INBOX, to try connecting a mailbox
constexpr const char* kSecondUser = "second@tidepost.test";
constexpr const char* kSecondPassword = "second-pass";
// the demo team's own mailbox
constexpr const char* kTeamUser = "team@tidepost.test";
constexpr const char* kTeamPassword = "team-pass";
constexpr const char* kUsage =
    "usage: demo_mail --messages DIR [--host NAME] [--user ADDRESS] [--password TEXT] [--sent DIR] "
        "[--team-messages DIR] [--refuse-rcpt ADDRESS]... [--hold-data FILE]\n";

// The "*.eml" files of `dir`, by name.
std::vector<std::filesystem::path> messages_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Each file's message with its modification time as its arrival time,
// oldest first (files of the same second by name).
std::vector<tidepost::testsupport::Dovecot::Dated> dated(const std::vector<std::filesystem::path>& files) {
    std::vector<tidepost::testsupport::Dovecot::Dated> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream raw;
        raw << in.rdbuf();
        const auto received = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(f));
        out.push_back({raw.str(), std::chrono::floor<std::chrono::seconds>(
                                      std::chrono::time_point_cast<std::chrono::system_clock::duration>(received))});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    namespace ts = tidepost::testsupport;
    std::string messages, team_messages, host = "localhost", user = "demo@tidepost.test", password = "demo-pass", sent;
    std::vector<std::string> refused;  // recipients the sink answers 550
    std::string data_hold;  // the sink answers DATA once this file exists
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--messages") messages = value;
        else if (arg == "--host") host = value;
        else if (arg == "--user") user = value;
        else if (arg == "--password") password = value;
        else if (arg == "--sent") sent = value;  // where the sink keeps what the demo sends
        else if (arg == "--team-messages") team_messages = value;
        else if (arg == "--refuse-rcpt") refused.push_back(value);
        else if (arg == "--hold-data") data_hold = value;
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    std::error_code ec;
    if (messages.empty() || !fs::is_directory(messages, ec)) {
        std::cerr << "no folder of messages: " << messages << "\n" << kUsage;
        return 2;
    }
    if (!team_messages.empty() && !fs::is_directory(team_messages, ec)) {
        std::cerr << "no folder of team messages: " << team_messages << "\n" << kUsage;
        return 2;
    }
    const auto files = messages_in(messages);
    const auto team_files = team_messages.empty() ? std::vector<fs::path>() : messages_in(team_messages);

    tidepost::testsupport::catch_stop_signals();
    try {
        ts::TestCa::shared();  // sets SSL_CERT_FILE to the CA's certificate
        std::vector<ts::DovecotUser> users = {{user, password}, {kSecondUser, kSecondPassword}};
        if (!team_messages.empty()) users.emplace_back(kTeamUser, kTeamPassword);
        auto imap = ts::Dovecot::start({.host = host, .idle = true, .users = users});
        // the sink takes every user of the Dovecot, so any of its mailboxes can be connected
        ts::SmtpSinkOptions sink{.host = host, .implicit_tls = true, .users_folder = imap->users_folder()};
        if (!sent.empty()) sink.keep_in = fs::absolute(sent);
        sink.refuse_rcpt = refused;
        if (!data_hold.empty()) sink.data_hold = fs::absolute(data_hold);
        auto smtp = ts::SmtpSink::start(sink);
        imap->create_folder(kSecondUser, "INBOX");
        imap->create_folder(user, "INBOX");
        // each message arrives at its file's modification time, in that order
        const auto deliver = [&](const std::string& to, const std::vector<fs::path>& list) {
            if (auto r = imap->append(to, "INBOX", dated(list)); !r)
                throw std::runtime_error("the messages could not be appended: " + r.error().full());
        };
        deliver(user, files);
        if (!team_messages.empty()) {
            imap->create_folder(kTeamUser, "INBOX");
            deliver(kTeamUser, team_files);
        }
        const char* ca = std::getenv("SSL_CERT_FILE");
        nlohmann::json info = {{"host", imap->host()},   {"imapPort", imap->imaps_port()}, {"smtpPort", smtp->port()},
                               {"user", user},           {"password", password},           {"caFile", ca ? ca : ""},
                               {"messages", files.size()},       {"sentFolder", smtp->folder().string()},
                               {"second", {{"user", kSecondUser}, {"password", kSecondPassword}}}};
        if (!team_messages.empty())
            info["team"] = {{"user", kTeamUser}, {"password", kTeamPassword}, {"messages", team_files.size()}};
        std::printf("%s\n", info.dump().c_str());
        std::fflush(stdout);
        tidepost::testsupport::wait_for_stop_signal();
    } catch (const std::exception& e) {
        std::cerr << "demo mail servers did not start: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
