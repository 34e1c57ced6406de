// The IMAP client's reading of what a server sends (greeting, untagged
// data, literals, tagged answers), fed as a scripted server: the input is
// the byte stream a server on loopback sends over TLS after the handshake,
// while the client logs in and runs the sync's commands (SELECT, UID
// SEARCH, UID FETCH of bodies and dates, LIST, IDLE, LOGOUT). Whatever the
// stream holds, every call answers (a value or an error in the client's
// words) within the connection's bounds, and the password never shows in
// an error text, however the server echoes it. The client's tags are "a1",
// "a2", ... in the order it sends its commands.
#include "check.hpp"

#include "mail/wire/imap_mailbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using tidepost::fuzz::require;
namespace imap = tidepost::mail::wire::imap;

namespace {

constexpr const char* kHost = "imap.fuzz.test";
constexpr const char* kPassword = "pa\"ss\\w0rd-Secret";
constexpr const char* kPasswordQuoted = "pa\\\"ss\\\\w0rd-Secret";

// A throw-away certificate for kHost, trusted through SSL_CERT_FILE.
struct Server {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    std::uint16_t port = 0;

    Server() {
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:imap.fuzz.test"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());

        auto pem = std::filesystem::temp_directory_path() / ("tidepost-fuzz-imap-" + std::to_string(::getpid()) + ".pem");
        FILE* f = std::fopen(pem.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        ::setenv("SSL_CERT_FILE", pem.c_str(), 1);

        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);

        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval wait{5, 0};  // a client that never dials leaves no peer waiting
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);

        imap::Transport t;
        t.resolve = imap::resolver_with_overrides({{kHost, "127.0.0.1"}});
        t.local_hosts = {kHost};
        t.connect_timeout = std::chrono::milliseconds(2000);
        t.io_timeout = std::chrono::milliseconds(2000);
        t.max_literal = 64 * 1024;
        t.max_untagged = 256 * 1024;
        imap::set_transport(std::move(t));
    }

    // Takes one connection, sends `script` after the handshake, ends its
    // half and reads what the client sends until the client hangs up.
    void serve(std::string_view script) const {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;  // the handshake's records go at once, not after delayed acknowledgements
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::size_t written = 0;
            SSL_write_ex(ssl, script.data(), script.size(), &written);
            SSL_shutdown(ssl);
            char sink[4096];
            std::size_t n = 0;
            while (SSL_read_ex(ssl, sink, sizeof sink, &n) == 1) {}
        }
        SSL_free(ssl);
        ::close(fd);
    }
};

const Server& server() {
    static const Server s;
    return s;
}

template <class T>
bool answered(const imap::Result<T>& r) {
    if (r) return true;
    const auto text = r.error().full();
    require(!r.error().message().empty(), "an error has a message");
    // as sent (escaped inside a quoted string) or unescaped, as a server may echo it
    require(text.find(kPassword) == std::string::npos && text.find(kPasswordQuoted) == std::string::npos,
            "the password never shows in an error");
    return r.error().refused();  // a refused command leaves the connection usable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Server& srv = server();
    std::string script(tidepost::fuzz::text(data, size));
    std::thread peer([&] { srv.serve(script); });

    imap::ImapConfig cfg;
    cfg.host = kHost;
    cfg.port = srv.port;
    cfg.username = "user@fuzz.test";
    cfg.password = kPassword;
    auto s = imap::connect(cfg);
    if (answered(s) && s) [&] {
        if (!answered(imap::select_inbox(*s))) return;
        auto all = imap::all_uids(*s);
        if (!answered(all)) return;
        auto newest = imap::newest_uids(*s, all ? *all : std::vector<std::uint32_t>{}, 5,
                                        std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55));
        if (!answered(newest)) return;
        auto fetched = imap::fetch_messages(*s, {1, 2, 3});
        if (!answered(fetched)) return;
        if (!answered(imap::search_folders(*s))) return;
        if (!answered(imap::uids_by_message_ids(*s, {"<a@b>", "<c@d>"}))) return;
        if (!answered(s->start_idle(std::chrono::seconds(1740)))) return;
        if (!answered(s->wait_idle(std::chrono::seconds(0)))) return;
        (void)answered(s->logout());
    }();
    s = std::unexpected(imap::Error("done"));  // closes the connection before the peer is joined
    peer.join();
    return 0;
}
