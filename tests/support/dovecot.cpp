/*
 * Runs a real Dovecot for tests out of temporary folders: start() prepares folders, ownership,
 * passwd files and configuration, launches the server and waits until its plain port greets. The
 * test-side helpers then work in two ways: create_folder(), deliver() and remove_index_files()
 * touch the Maildir on disk, while the append() overloads go through IMAP. Both rely on the same
 * user list, which user() searches, and on the layout root/home/login/Maildir that write_config()
 * gives the server. When the server runs as root, mail belongs to a separate uid, so what is
 * created for it on disk is handed over with own().
 */
#include "support/dovecot.hpp"

#include "mail/wire/imap_command.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include "support/loopback_names.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>

namespace tidepost::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Two distinct free loopback ports (held together so they differ).
std::pair<std::uint16_t, std::uint16_t> free_ports() {
    // Both sockets stay open until both numbers are known, so the second bind cannot be given the
    // first one's port. They are closed before Dovecot binds, which leaves a moment in which
    // another process may take a port; start() tries again with new ones.
    std::uint16_t pa = 0, pb = 0;
    int a = bind_loopback(pa);
    int b = bind_loopback(pb);
    ::close(a);
    ::close(b);
    return {pa, pb};
}

// Waits for Dovecot's own greeting (not its "waiting for authentication"
// line) on the plain port.
bool greets(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Limits each recv to one second, so a listener that accepts but stays silent cannot hold up
    // the polling in launch() for long.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string got;
        char buf[512];
        // TCP may deliver the greeting in pieces, so the reads are collected until the word turns
        // up. The word comes from login_greeting in write_config(): without "ready" there,
        // launch() would time out on a healthy server.
        for (int i = 0; i < 10 && got.find("ready") == std::string::npos; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ok = got.find("ready") != std::string::npos;
    }
    ::close(fd);
    return ok;
}

// The first folder on the way to `dir` (itself included) that others may
// not pass; none when every one may be passed.
std::optional<fs::path> closed_on_the_way(const fs::path& dir) {
    // Walks from the root downwards: for /home/u/tmp it checks /, /home, /home/u and /home/u/tmp,
    // and returns the first that fails. Only the execute bit for others counts, since that is what
    // lets a foreign uid pass through a folder.
    fs::path at;
    for (const auto& part : fs::absolute(dir).lexically_normal()) {
        at /= part;
        struct stat st{};
        // A part that cannot be examined, for instance because it does not exist, counts as
        // closed.
        if (::stat(at.c_str(), &st) != 0) return at;
        if (S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH)) return at;
    }
    return std::nullopt;
}

// Where the server's folder goes: under TMPDIR as every other test folder,
// unless the server runs as root and its unprivileged processes cannot
// pass a folder on the way there (a private TMPDIR under a mode-0700
// parent: every login would then fail with a temporary authentication
// failure); then under /tmp, and when that is closed too, not at all.
fs::path server_base() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    const fs::path base = tmp && *tmp ? tmp : "/tmp";
    // Without root every Dovecot process runs as the test user, so the permission bits for others
    // do not matter.
    if (::geteuid() != 0) return base;
    auto closed = closed_on_the_way(base);
    if (!closed) return base;
    if (!closed_on_the_way("/tmp")) return "/tmp";
    throw std::runtime_error(fmt::format(
        "the mail server's folder would be under {}, which its unprivileged processes cannot enter; "
        "set TMPDIR to a folder every user may pass (for example /tmp) and start again",
        closed->string()));
}

// Shared by the instance names and the names of delivered messages. Together with the process id
// it keeps them distinct across several servers in one process and across test programs running
// side by side.
std::atomic<int> g_counter{0};

}  // namespace

std::string sample_message(const std::string& message_id, const std::string& subject, const std::string& body) {
    return fmt::format(
        "From: Sender <sender@example.test>\r\n"
        "To: alice@tidepost.test\r\n"
        "Subject: {}\r\n"
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
        "Message-ID: {}\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        "{}",
        subject, message_id, body);
}

// The order matters: the folders must exist before files go into them, the mail uid must be known
// before own() and write_config() use it, and the ports must be chosen before the configuration is
// written. If a step throws, the unique_ptr destroys the half-built object, whose stop() does
// nothing while no process exists.
std::unique_ptr<Dovecot> Dovecot::start(DovecotOptions options) {
    std::unique_ptr<Dovecot> d(new Dovecot());
    d->options_ = std::move(options);
    d->dir_ = std::make_unique<TempDir>("tidepost-dovecot", server_base());
    d->root_ = d->dir_->path();
    // the server's unprivileged processes must be able to reach their folders
    fs::permissions(d->root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"state", "home"}) fs::create_directories(d->root_ / sub);
    // socket paths must stay under 108 bytes, however long TMPDIR is
    d->run_ = std::make_unique<TempDir>("dv", "/tmp");
    fs::permissions(d->run_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
        // mail is stored and served as "nobody", never as root
        const passwd* pw = ::getpwnam("nobody");
        // 65534 stands in when the system has no "nobody" account.
        d->mail_uid_ = pw ? pw->pw_uid : 65534;
        d->mail_gid_ = pw ? pw->pw_gid : 65534;
    } else {
        d->mail_uid_ = ::getuid();
        d->mail_gid_ = ::getgid();
    }
    // The mail processes run under the mail uid and create missing user homes below this folder,
    // so it has to belong to them.
    d->own(d->root_ / "home");

    TestCa::shared();
    point_at_loopback(d->options_.host);

    std::string why;
    // Each attempt takes fresh ports and rewrites the configuration for them, while passwd files
    // already written are kept. Only the reason of the last attempt reaches the exception.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::tie(d->imaps_port_, d->imap_port_) = free_ports();
        d->write_passwd();
        d->write_config();
        if (d->launch(why)) return d;
    }
    throw std::runtime_error("Dovecot did not start: " + why);
}

// The server is stopped here, before the members go, so its folders are not removed while it still
// writes to them.
Dovecot::~Dovecot() { stop(); }

// Only root can give files away, and otherwise they belong to the mail uid already, so this does
// nothing for an ordinary user. Whatever a test creates below home needs this call, or a server
// started as root could not use it.
void Dovecot::own(const fs::path& p) const {
    if (::geteuid() == 0) {
        if (::chown(p.c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("chown failed: " + p.string());
    }
}

// One passwd file per user: Dovecot rereads a passwd file at most once a
// second, but a file it has never opened is read at once, so a user added
// during a test can log in right away.
void Dovecot::write_passwd() {
    fs::create_directories(root_ / "users");
    for (const auto& u : options_.users) {
        auto path = root_ / "users" / u.name;
        // A login that already has a file is skipped, so a second entry with the same name and
        // another password would have no effect on the server.
        if (fs::exists(path)) continue;
        // Written under another name and then renamed within the same folder, so a login happening
        // meanwhile never reads half a line.
        auto tmp = root_ / "users" / (u.name + ".tmp");
        write_file(tmp, fmt::format("{}:{{PLAIN}}{}::::::\n", u.name, u.password));
        fs::rename(tmp, path);
    }
}

// The text is a fmt template: doubled braces become Dovecot's single ones, and single braces are
// filled from the named arguments. The path in passdb must match the files of write_passwd(),
// where %u is the full login, and the home path in userdb must match maildir() and
// create_folder().
void Dovecot::write_config() {
    // The certificate is issued for the host name the clients connect to, since they compare the
    // two.
    auto cert = TestCa::shared().issue(options_.host);
    const auto r = root_.string();
    std::string conf = fmt::format(R"(base_dir = {run}
state_dir = {root}/state
log_path = {root}/dovecot.log
instance_name = tidepost-test-{pid}-{n}
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
login_greeting = Tidepost test Dovecot ready.
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/users/%u
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%u
}}
first_valid_uid = 1
mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \Sent
  }}
  mailbox Trash {{
    special_use = \Trash
  }}
  mailbox Junk {{
    special_use = \Junk
  }}
  mailbox Drafts {{
    special_use = \Drafts
  }}
  mailbox Archive {{
    special_use = \Archive
  }}
  mailbox "All Mail" {{
    special_use = \All
  }}
}}
service anvil {{
  # no growing delay after failed logins: tests fail logins on purpose
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = {imap}
  }}
  inet_listener imaps {{
    port = {imaps}
    ssl = yes
  }}
}}
)",
                                   fmt::arg("root", r), fmt::arg("run", run_->path().string()), fmt::arg("pid", ::getpid()), fmt::arg("n", g_counter++),
                                   fmt::arg("cert", cert.cert.string()), fmt::arg("key", cert.key.string()),
                                   fmt::arg("uid", mail_uid_), fmt::arg("gid", mail_gid_), fmt::arg("imap", imap_port_),
                                   fmt::arg("imaps", imaps_port_));
    // This setting replaces the server's own capability list, so it is written only when something
    // has to be hidden. With idle off and literal_plus on, the list reads "... ENABLE LITERAL+
    // UIDPLUS ...".
    if (!options_.idle || !options_.literal_plus) {
        conf += fmt::format("imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE{}{} UIDPLUS NAMESPACE SPECIAL-USE\n",
                            options_.idle ? " IDLE" : "", options_.literal_plus ? " LITERAL+" : "");
    }
    if (::geteuid() != 0) {
        // without root every Dovecot process runs as the test user, unjailed
        const passwd* pw = ::getpwuid(::getuid());
        const group* gr = ::getgrgid(::getgid());
        // A uid without a passwd entry, as containers may have, falls back to "nobody", and a gid
        // without a group entry to the user's name.
        std::string user = pw ? pw->pw_name : "nobody";
        std::string grp = gr ? gr->gr_name : user;
        // Changing the root directory needs root, so chroot is emptied for these services. The
        // blocks add to those of the same name above and leave their listeners in place.
        conf += fmt::format("default_internal_user = {0}\ndefault_internal_group = {1}\ndefault_login_user = {0}\n"
                            "service anvil {{\n  chroot =\n}}\nservice imap-login {{\n  chroot =\n}}\n",
                            user, grp);
    }
    write_file(root_ / "dovecot.conf", conf);
}

// Returns true only with a greeting server left in process_. On failure `why` holds the logs and
// the process is gone, so start() can call this again.
bool Dovecot::launch(std::string& why) {
    SpawnOptions spawn;
    spawn.stdout_file = spawn.stderr_file = root_ / "stderr.log";
    spawn.death_signal = SIGTERM;  // never outlive the test; the master stops its own children
    // -F keeps the master in the foreground, so process_ is the master itself: running() tells its
    // real state and SIGTERM reaches it.
    process_ = std::make_unique<Process>(
        Process::spawn({"/usr/sbin/dovecot", "-F", "-c", (root_ / "dovecot.conf").string()}, spawn));
    bool ended = false;
    // The wait also ends when the process dies, so a configuration error shows up at once and not
    // after 20 s. The order inside the lambda matters: a dead server's port is never asked, where
    // another program might answer. Since an early death also makes the wait succeed, `ended` has
    // to be checked separately.
    bool settled = wait_until([&] { return (ended = !process_->running()) || greets(imap_port_); }, seconds(20),
                              milliseconds(50));
    if (settled && !ended) return true;
    why = ended ? read_file(root_ / "stderr.log") + read_file(root_ / "dovecot.log")
                : "no greeting within 20 s: " + read_file(root_ / "dovecot.log");
    stop();
    return false;
}

// May be called repeatedly: after the first call process_ is empty and nothing happens. A failed
// launch() and the destructor both come through here.
void Dovecot::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait_for(seconds(10));  // what still runs then is killed as the Process goes
    process_.reset();
}

const DovecotUser& Dovecot::user(const std::string& name) const {
    for (const auto& u : options_.users) {
        if (u.name == name) return u;
    }
    throw std::runtime_error("no such test user: " + name);
}

mail::wire::imap::ImapConfig Dovecot::config(const std::string& name, bool secure) const {
    const auto& u = user(name);
    return mail::wire::imap::ImapConfig{options_.host, u.name, u.password, secure ? imaps_port_ : imap_port_, secure};
}

// No restart is needed, because the server finds the login's file by name. The list is extended
// first, since write_passwd() works from it.
void Dovecot::add_user(const DovecotUser& u) {
    options_.users.push_back(u);
    write_passwd();
}

fs::path Dovecot::users_folder() const { return root_ / "users"; }

// Follows the Maildir++ layout: subfolders lie flat beside INBOX's own cur, new and tmp, with a
// leading dot and dots between levels. "Work/2024" becomes Maildir/.Work.2024, while "INBOX" is
// the Maildir itself. Only the path is computed; nothing is created.
fs::path Dovecot::maildir(const std::string& name, const std::string& folder) const {
    fs::path base = root_ / "home" / user(name).name / "Maildir";
    if (folder == "INBOX") return base;
    std::string dotted = folder;
    for (auto& c : dotted) {
        if (c == '/') c = '.';
    }
    return base / ("." + dotted);
}

void Dovecot::create_folder(const std::string& name, const std::string& folder) {
    fs::path home = root_ / "home" / user(name).name;
    // Parents come before children, because create_directory makes a single level and fails when
    // the parent is missing. INBOX's folders are included whichever folder is asked for.
    std::vector<fs::path> dirs = {home, home / "Maildir"};
    for (const char* sub : {"cur", "new", "tmp"}) dirs.push_back(home / "Maildir" / sub);
    if (folder != "INBOX") {
        fs::path dir = maildir(name, folder);
        dirs.push_back(dir);
        for (const char* sub : {"cur", "new", "tmp"}) dirs.push_back(dir / sub);
    }
    for (const auto& d : dirs) {
        // True only for a folder made just now, so repeated calls leave the mode and owner of
        // existing folders alone, including those the server created.
        if (fs::create_directory(d)) {
            fs::permissions(d, fs::perms::owner_all);
            own(d);
        }
    }
    // The empty file "maildirfolder" marks a Maildir++ subfolder as opposed to a top-level
    // Maildir, so INBOX gets none.
    if (folder != "INBOX" && !fs::exists(maildir(name, folder) / "maildirfolder")) {
        write_file(maildir(name, folder) / "maildirfolder", "");
        own(maildir(name, folder) / "maildirfolder");
    }
}

// The message is complete, owned by the mail uid and dated before the rename makes it visible in
// cur. The suffix carries the Maildir flags: ":2,S" is read, ":2," has none.
fs::path Dovecot::deliver(const std::string& name, const std::string& folder, const std::string& raw,
                          std::optional<system_clock::time_point> received, bool seen) {
    create_folder(name, folder);
    fs::path dir = maildir(name, folder);
    // Microseconds since the epoch, split for the file name: 1704103200123456 gives
    // "1704103200.M123456P", followed by the process id, "Q" and the counter, which separates
    // deliveries within one microsecond.
    auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::string base = fmt::format("{}.M{}P{}Q{}.tidepost-test", now / 1'000'000, now % 1'000'000, ::getpid(), g_counter++);
    fs::path tmp = dir / "tmp" / base;
    write_file(tmp, raw);
    own(tmp);
    if (received) {
        auto secs = duration_cast<seconds>(received->time_since_epoch()).count();
        // The two entries are access and modification time, in whole seconds. Dovecot takes
        // INTERNALDATE from the file's modification time, so it must be set before the server can
        // see the message.
        timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
        ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    }
    // moved into place in one step, as a delivery agent does
    fs::path final_path = dir / "cur" / (base + (seen ? ":2,S" : ":2,"));
    fs::rename(tmp, final_path);
    return final_path;
}

// Unlike the overload below, this does not create the folder first. The command's result is kept
// while the session logs out, so the connection ends properly on failure too.
mail::wire::imap::Result<void> Dovecot::append(const std::string& name, const std::string& folder, const std::string& raw) {
    auto s = mail::wire::imap::connect(config(name));
    if (!s) return std::unexpected(s.error());
    auto r = s->run(mail::wire::imap::Command("APPEND").string(folder).literal(raw));
    (void)s->logout();
    if (!r) return std::unexpected(r.error());
    return {};
}

mail::wire::imap::Result<void> Dovecot::append(const std::string& name, const std::string& folder,
                                               const std::vector<Dated>& messages) {
    create_folder(name, folder);
    auto s = mail::wire::imap::connect(config(name));
    if (!s) return std::unexpected(s.error());
    for (const auto& m : messages) {
        // "17-Dec-2026 08:05:09 +0000"
        const auto secs = floor<seconds>(m.received);
        // The time of day is what remains after the start of the UTC day, hence the fixed +0000.
        // floor also rounds times before 1970 downwards: one second before the epoch gives 86399
        // s, that is 23:59:59, and not a negative time.
        const hh_mm_ss<seconds> time{secs - floor<days>(secs)};
        const auto date = fmt::format("{} {:02}:{:02}:{:02} +0000", mail::wire::imap::imap_date(m.received), time.hours().count(),
                                      time.minutes().count(), time.seconds().count());
        auto r = s->run(mail::wire::imap::Command("APPEND").string(folder).string(date).literal(m.raw));
        // Stops at the first failure; messages appended before it stay in the folder.
        if (!r) {
            (void)s->logout();
            return std::unexpected(r.error());
        }
    }
    (void)s->logout();
    return {};
}

void Dovecot::remove_index_files(const std::string& name) {
    fs::path base = root_ / "home" / user(name).name / "Maildir";
    std::vector<fs::path> folders = {base};
    // With an error code a Maildir that does not exist yet gives an empty listing and no
    // exception, so a user without mail is simply left as is.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
        // Subfolders are recognised by their leading dot, as maildir() names them; cur, new and
        // tmp hold no index files and are passed over.
        if (e.is_directory() && e.path().filename().string().starts_with(".")) folders.push_back(e.path());
    }
    for (const auto& dir : folders) {
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            auto fname = e.path().filename().string();
            // the dovecot-uidvalidity files stay: they make the next UIDVALIDITY higher than the last
            if (fname.starts_with("dovecot.index") || fname == "dovecot-uidlist") fs::remove(e.path(), ec);
        }
    }
}

std::string Dovecot::log() const { return read_file(root_ / "dovecot.log"); }

}  // namespace tidepost::testsupport
