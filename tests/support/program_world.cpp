/*
 * Surrounds a headless program with the servers it talks to: a Dovecot kept for the whole suite, a
 * gateway filled for each test, and upload storage. Control runs from connect, which stores the
 * space that add_member and deliver read later, to start, which passes the servers' addresses to
 * the program, partly through its environment. After that, call drives the program's local API,
 * while wait_for and logged_counts watch for effects. Nothing here removes a Dovecot user between
 * tests, so one test's users are not cleared for the next.
 */
#include "support/program_world.hpp"

#include "support/gateway_guidance.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tidepost::testsupport {

using nlohmann::json;

void ProgramWorld::SetUpTestSuite() {
    DovecotOptions options;
    options.host = "localhost";  // what the program resolves on its own
    server = Dovecot::start(options).release();
}

void ProgramWorld::TearDownTestSuite() {
    delete server;
    server = nullptr;
}

void ProgramWorld::connect(Space s) {
    space = std::move(s);
    serve_screening(gw);
    serve_guidance(gw);
    server->add_user({space.user, "pw-" + space.user});
    json membership = {{"id", space.team_id}, {"organizationId", space.organization_id}, {"chainRole", "team_admin"},
                       {"tenantRole", "owner"}};
    json sam = {{"email", "sam@example.com"}, {"profileId", space.profile_id}, {"name", "Sam"}, {"code", "123456"}};
    // A personal space keeps its membership under "personal" without a name; a team space names it
    // and makes it the first entry of "teams".
    if (space.personal) {
        sam["personal"] = membership;
        sam["defaultPersonal"] = true;
        sam["desktopScreening"] = true;
    } else {
        membership["name"] = "组";
        sam["teams"] = json::array({membership});
    }
    // In a personal space "teams" does not exist yet; push_back on the null value that operator[]
    // creates turns it into an array. Each extra team gets both this membership and a table row
    // with the same id.
    for (const auto& other : space.other_teams) {
        sam["teams"].push_back({{"id", other}, {"organizationId", space.organization_id}, {"name", "另一组"},
                                {"chainRole", "team_admin"}, {"tenantRole", "owner"}});
        gw.seed("teams", {{{"id", other}, {"organization_id", space.organization_id}, {"name", "另一组"},
                           {"status", "active"}, {"created_by", "p-sam"}, {"space_kind", "team"}}});
    }
    standin.accounts.add(sam);
    gw.seed("teams", {{{"id", space.team_id}, {"organization_id", space.organization_id}, {"name", "组"},
                       {"status", "active"}, {"created_by", "p-sam"},
                       {"space_kind", space.personal ? "personal" : "team"}}});
    gw.seed("organization_app_purchases",
            {{{"id", "ap-" + space.team_id}, {"organization_id", space.organization_id}, {"app_id", "smart-inbox"},
              {"enabled", true}}});
    // Login and password must repeat those given to add_user above, and the IMAP port comes from
    // the running server: user "box" gets "pw-box" in both places.
    standin.mailboxes.add({{"id", space.mailbox_id},
                           {"organization_id", space.organization_id},
                           {"team_id", space.team_id},
                           {"email", space.user},
                           {"status", "connected"},
                           {"settings",
                            {{"host", "localhost"}, {"port", server->imaps_port()}, {"secure", true},
                             {"smtpHost", "localhost"}, {"smtpPort", 465}, {"smtpSecurity", "tls"}}}},
                          "pw-" + space.user);
}

void ProgramWorld::add_member(const std::string& email, const std::string& profile, const std::string& role) {
    standin.accounts.add(json{{"email", email},
                              {"profileId", profile},
                              {"name", profile},
                              {"code", "123456"},
                              {"teams",
                               {{{"id", space.team_id}, {"organizationId", space.organization_id}, {"name", "组"},
                                 {"chainRole", role}, {"tenantRole", role == "team_admin" ? "owner" : "member"}}}}});
}

void ProgramWorld::deliver(const std::string& raw) { server->deliver(space.user, "INBOX", raw); }

std::unique_ptr<HeadlessProgram> ProgramWorld::start(const std::string& home) {
    // the stand-in's storage over HTTPS, as the program asks of an upload
    // address, its certificate from the tests' CA
    standin.uploads.serve_over_https();
    // getenv returns null for an unset variable, which must not reach std::string, so that case is
    // passed on as nullopt.
    const char* ca = std::getenv("SSL_CERT_FILE");
    return std::make_unique<HeadlessProgram>(
        dir.path() / home, gw.origin(),
        HeadlessProgram::Env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                             {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                             {"TIDEPOST_STORAGE_URL", standin.uploads.origin()},
                             {"DESKTOP_AI_SCREENING", "on"}});
}

std::unique_ptr<HeadlessProgram> ProgramWorld::start_signed_in(const std::string& home) {
    auto program = start(home);
    const int status = sign_in(*program, "sam@example.com");
    // ADD_FAILURE marks the test failed without leaving it, so the caller still receives the
    // program.
    if (status != 200) ADD_FAILURE() << "sign-in answered " << status;
    return program;
}

bool ProgramWorld::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One last check catches a condition that came true during the final sleep, and makes done run
    // at least once even with a zero limit.
    return done();
}

std::pair<int, json> ProgramWorld::call(const HeadlessProgram& program, const std::string& method,
                                        const std::string& path, const json& body) {
    auto client = program.client();
    client.set_read_timeout(60, 0);
    // A null body would dump as the text null, so it becomes an empty string instead.
    const auto text = body.is_null() ? std::string() : body.dump();
    httplib::Result r = method == "GET"     ? client.Get(path)
                        : method == "PATCH" ? client.Patch(path, text, "application/json")
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, text, "application/json");
    if (!r) return {0, json()};
    // Exceptions are off in this parse: a body that is not JSON comes back as a discarded value
    // beside its real status.
    return {r->status, json::parse(r->body, nullptr, false)};
}

std::vector<int> ProgramWorld::logged_counts(const HeadlessProgram& program, const std::string& pattern) {
    std::vector<int> out;
    const std::regex line(pattern);
    const auto logs = program.data_dir() / "logs";
    if (!std::filesystem::exists(logs)) return out;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(logs))
        if (f.is_regular_file()) files.push_back(f.path());
    // Directory iteration has no set order, so sorting the paths makes the result follow the file
    // names.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        // The iterators below point into this string and refer to the regex, so both must stay
        // alive through the loop.
        const auto text = s.str();
        // Group 1 must be a number stoi accepts, or it throws. With the pattern "sent (\d+)", the
        // text "sent 3, sent 12" adds 3 and 12.
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
    }
    return out;
}

std::string plain_message(const std::string& id, const std::string& from, const std::string& subject,
                          const std::string& body) {
    // The arguments follow the placeholders, not the parameter order: id comes after subject.
    return fmt::format("From: {}\r\nTo: box@tidepost.test\r\nSubject: {}\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                       "Message-ID: <{}@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "{}\r\n",
                       from, subject, id, body);
}

}  // namespace tidepost::testsupport
