#include "support/smtp_sink.hpp"

#include "support/loopback_names.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <stdexcept>

namespace tidepost::testsupport {

namespace {

constexpr const char* kScript = R"py(
import asyncio, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult

mode, cert, key, user, password, host, portfile, users = sys.argv[1:9]
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)

class Drop:
    async def handle_DATA(self, server, session, envelope):
        return '250 OK'

def known(login, given):
    # a Dovecot passwd file named as the login: "login:{PLAIN}password::::::"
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
    ok = known(login, given) if users else (login == user and given == password)
    return AuthResult(success=ok, handled=False)

def factory():
    if mode == 'tls':
        return SMTP(Drop(), hostname=host, authenticator=check, auth_require_tls=False)
    return SMTP(Drop(), hostname=host, authenticator=check, tls_context=ctx, require_starttls=True)

async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, '127.0.0.1', 0, ssl=ctx if mode == 'tls' else None)
    with open(portfile + '.tmp', 'w') as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(portfile + '.tmp', portfile)
    await server.serve_forever()

asyncio.run(main())
)py";

}  // namespace

std::unique_ptr<SmtpSink> SmtpSink::start(SmtpSinkOptions options) {
    std::unique_ptr<SmtpSink> s(new SmtpSink());
    s->options_ = std::move(options);
    s->dir_ = std::make_unique<TempDir>("tidepost-smtp");
    auto cert = TestCa::shared().issue(s->options_.host);
    point_at_loopback(s->options_.host);
    auto script = s->dir_->path() / "sink.py";
    auto portfile = s->dir_->path() / "port";
    write_file(script, kScript);
    SpawnOptions spawn;
    spawn.stderr_file = s->dir_->path() / "stderr";
    s->process_ = std::make_unique<Process>(Process::spawn(
        {"/usr/bin/python3", script.string(), s->options_.implicit_tls ? "tls" : "starttls", cert.cert.string(),
         cert.key.string(), s->options_.user, s->options_.password, s->options_.host, portfile.string(),
         s->options_.users_folder ? s->options_.users_folder->string() : std::string()},
        spawn));
    if (!wait_until([&] { return std::filesystem::exists(portfile); }, std::chrono::seconds(20)))
        throw std::runtime_error("SMTP sink did not start: " + read_file(s->dir_->path() / "stderr"));
    s->port_ = static_cast<std::uint16_t>(std::stoi(read_file(portfile)));
    return s;
}

SmtpSink::~SmtpSink() = default;

}  // namespace tidepost::testsupport
