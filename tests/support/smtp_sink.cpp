/*
 * Runs a Python SMTP server as a child process and exchanges settings, port and messages with it
 * through files. start writes the script and a JSON configuration, spawns the interpreter and
 * waits for the port file; the script then stores each accepted message as a pair of files that
 * messages reads back, while log returns what reached standard error. The script looks up its
 * settings by name without defaults, so a key renamed or dropped in start must change in the
 * script too.
 */
#include "support/smtp_sink.hpp"

#include "support/loopback_names.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace tidepost::testsupport {

namespace {

constexpr const char* kScript = R"py(
import asyncio, json, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult

with open(sys.argv[1], encoding='utf-8') as f:
    cfg = json.load(f)
mode = cfg['mode']
ctx = None
if mode != 'plain':
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cfg['cert'], cfg['key'])
keep = cfg['keep']
os.makedirs(keep, exist_ok=True)
counter = [len([n for n in os.listdir(keep) if n.endswith('.json')])]
refused = set(a.lower() for a in cfg['refuseRcpt'])

class Keep:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if cfg['refuseMail']:
            return cfg['refuseMail']
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 OK'

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in refused:
            return cfg['rcptRefusal'] or '550 5.1.1 <%s>: mailbox unavailable' % address
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        while cfg['dataHold'] and not os.path.exists(cfg['dataHold']):
            await asyncio.sleep(0.05)
        if cfg['refuseData']:
            return cfg['refuseData']
        counter[0] += 1
        base = os.path.join(keep, '%04d' % counter[0])
        data = envelope.original_content
        if isinstance(data, str):
            data = data.encode('utf-8', 'surrogateescape')
        with open(base + '.eml.tmp', 'wb') as f:
            f.write(data)
        os.rename(base + '.eml.tmp', base + '.eml')
        with open(base + '.json.tmp', 'w', encoding='utf-8') as f:
            json.dump({'mailFrom': envelope.mail_from, 'rcptTo': envelope.rcpt_tos, 'mailOptions': envelope.mail_options,
                       'auth': getattr(session, 'mechanism_used', '')}, f)
        os.rename(base + '.json.tmp', base + '.json')
        return '250 OK'

def known(login, given):
    # a Dovecot passwd file named as the login: "login:{PLAIN}password::::::"
    users = cfg['users']
    if not login or '/' in login or login.startswith('.'):
        return False
    try:
        with open(os.path.join(users, login), encoding='utf-8') as f:
            line = f.readline().rstrip('\n')
    except OSError:
        return False
    head = login + ':{PLAIN}'
    return line.startswith(head) and line[len(head):].endswith('::::::') and line[len(head):-6] == given

def check(server, session, envelope, mechanism, data):
    try:
        login, given = data.login.decode(), data.password.decode()
    except UnicodeDecodeError:
        return AuthResult(success=False, handled=False)
    ok = known(login, given) if cfg['users'] else (login == cfg['user'] and given == cfg['password'])
    if ok:
        session.mechanism_used = mechanism
    return AuthResult(success=ok, handled=False)

offered = [m.upper() for m in cfg['mechanisms']] or ['PLAIN', 'LOGIN']
excluded = [m for m in ('PLAIN', 'LOGIN') if m not in offered]

def factory():
    common = dict(hostname=cfg['host'], authenticator=check, auth_exclude_mechanism=excluded,
                  data_size_limit=cfg['sizeLimit'], decode_data=not cfg['eightBitMime'])
    if mode == 'tls':
        return SMTP(Keep(), auth_require_tls=False, **common)
    if mode == 'plain':
        return SMTP(Keep(), auth_require_tls=False, **common)
    return SMTP(Keep(), tls_context=ctx, require_starttls=True, **common)

async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, '127.0.0.1', 0, ssl=ctx if mode == 'tls' else None)
    portfile = cfg['portfile']
    with open(portfile + '.tmp', 'w') as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(portfile + '.tmp', portfile)
    await server.serve_forever()

asyncio.run(main())
)py";

}  // namespace

std::unique_ptr<SmtpSink> SmtpSink::start(SmtpSinkOptions options) {
    // The constructor is private, so make_unique cannot reach it and new is called here.
    std::unique_ptr<SmtpSink> s(new SmtpSink());
    s->options_ = std::move(options);
    s->dir_ = std::make_unique<TempDir>("tidepost-smtp");
    point_at_loopback(s->options_.host);
    auto script = s->dir_->path() / "sink.py";
    auto portfile = s->dir_->path() / "port";
    s->keep_ = s->options_.keep_in ? *s->options_.keep_in : s->dir_->path() / "messages";
    // An option left unset travels as an empty string, which Python treats as false, so the
    // script's checks skip it. plain is tested first and wins over implicit_tls: with plain set
    // and implicit_tls at its default of true, the mode is "plain".
    nlohmann::json cfg = {
        {"mode", s->options_.plain ? "plain" : s->options_.implicit_tls ? "tls" : "starttls"},
        {"cert", ""},
        {"key", ""},
        {"user", s->options_.user},
        {"password", s->options_.password},
        {"host", s->options_.host},
        {"portfile", portfile.string()},
        {"users", s->options_.users_folder ? s->options_.users_folder->string() : std::string()},
        {"mechanisms", s->options_.auth_mechanisms},
        // aiosmtpd's own default (33554432) when no limit is asked for
        {"sizeLimit", s->options_.size_limit ? *s->options_.size_limit : std::size_t{33554432}},
        {"refuseMail", s->options_.refuse_mail ? *s->options_.refuse_mail : std::string()},
        {"refuseRcpt", s->options_.refuse_rcpt},
        {"rcptRefusal", s->options_.rcpt_refusal ? *s->options_.rcpt_refusal : std::string()},
        {"refuseData", s->options_.refuse_data ? *s->options_.refuse_data : std::string()},
        {"keep", s->keep_.string()},
        {"dataHold", s->options_.data_hold ? s->options_.data_hold->string() : std::string()},
        // aiosmtpd announces 8BITMIME unless it decodes what it takes as ASCII
        {"eightBitMime", s->options_.eight_bit_mime},
    };
    // In plain mode the certificate paths stay empty, as the script loads them only for the other
    // modes. The certificate is issued for the host name that clients connect to.
    if (!s->options_.plain) {
        auto cert = TestCa::shared().issue(s->options_.host);
        cfg["cert"] = cert.cert.string();
        cfg["key"] = cert.key.string();
    }
    write_file(script, kScript);
    // Script and configuration must both be on disk before the spawn, because the script opens the
    // configuration as its first act.
    write_file(s->dir_->path() / "sink.json", cfg.dump());
    SpawnOptions spawn;
    spawn.stderr_file = s->dir_->path() / "stderr";
    s->process_ = std::make_unique<Process>(
        Process::spawn({"/usr/bin/python3", script.string(), (s->dir_->path() / "sink.json").string()}, spawn));
    // The script renames the port file into place after it listens, so once the file exists the
    // number in it is complete and the port takes connections. On a timeout the exception carries
    // the server's standard error, where a missing Python module would show.
    if (!wait_until([&] { return std::filesystem::exists(portfile); }, std::chrono::seconds(20)))
        throw std::runtime_error("SMTP sink did not start: " + read_file(s->dir_->path() / "stderr"));
    s->port_ = static_cast<std::uint16_t>(std::stoi(read_file(portfile)));
    return s;
}

std::vector<SinkMessage> SmtpSink::messages() const {
    std::vector<std::filesystem::path> envelopes;
    // An envelope still being written ends in .json.tmp, whose extension is .tmp, so the filter
    // passes over it.
    if (std::filesystem::exists(keep_))
        for (const auto& f : std::filesystem::directory_iterator(keep_))
            if (f.path().extension() == ".json") envelopes.push_back(f.path());
    // Directory order is unspecified; the names are padded with zeros to four digits, so sorting
    // puts 0002 before 0010 and restores the order of arrival.
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<SinkMessage> out;
    for (const auto& e : envelopes) {
        auto env = nlohmann::json::parse(read_file(e));
        SinkMessage m;
        m.mail_from = env.value("mailFrom", "");
        m.rcpt_to = env.value("rcptTo", std::vector<std::string>{});
        m.auth_mechanism = env.value("auth", "");
        m.mail_options = env.value("mailOptions", std::vector<std::string>{});
        // replace_extension changes the path in place and e is const, so a copy is turned from
        // 0003.json into 0003.eml.
        auto eml = e;
        m.bytes = read_file(eml.replace_extension(".eml"));
        out.push_back(std::move(m));
    }
    return out;
}

std::string SmtpSink::log() const { return read_file(dir_->path() / "stderr"); }

// Defined here because the header only declares Process and TempDir, and unique_ptr needs the
// complete types to delete them. Members go in reverse order of declaration, so process_ is
// destroyed before dir_, the folder it works in.
SmtpSink::~SmtpSink() = default;

}  // namespace tidepost::testsupport
