#include "mail/wire/smtp.hpp"

#include "mail/wire/imap_transport.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cstdlib>
#include <memory>

namespace tidepost::mail::wire::smtp {

std::string_view security_name(SmtpSecurity s) {
    switch (s) {
        case SmtpSecurity::Tls: return "tls";
        case SmtpSecurity::StartTls: return "starttls";
        case SmtpSecurity::None: return "none";
    }
    return "tls";
}

std::optional<SmtpSecurity> security_from_name(std::string_view text) {
    if (text == "tls") return SmtpSecurity::Tls;
    if (text == "starttls") return SmtpSecurity::StartTls;
    if (text == "none") return SmtpSecurity::None;
    return std::nullopt;
}

std::expected<void, std::string> verify(const SmtpConfig& config) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected(std::string("SMTP 连接准备失败"));
    const bool tls = config.security == SmtpSecurity::Tls;
    const auto url = fmt::format("{}://{}:{}", tls ? "smtps" : "smtp", config.host, config.port);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);  // greeting, EHLO, STARTTLS and AUTH happen while connecting
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 60'000L);
    curl_easy_setopt(h.get(), CURLOPT_USE_SSL, config.security == SmtpSecurity::None ? CURLUSESSL_NONE : CURLUSESSL_ALL);
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, config.password.c_str());
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h.get(), CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h.get(), CURLOPT_CAPATH, dir);

    // The same name resolution and address check as the IMAP side, and the
    // connection pinned to the checked addresses, so the host cannot point
    // somewhere else between the check and the dial.
    auto addrs = mail::wire::imap::dialable(config.host, config.port, "SMTP");
    if (!addrs) return std::unexpected(addrs.error());
    std::string list;
    for (const auto& a : *addrs) {
        auto text = a.text();  // "1.2.3.4:25" or "[::1]:25"
        auto ip = text.substr(0, text.rfind(':'));
        list += (list.empty() ? "" : ",") + ip;
    }
    if (list.empty()) return std::unexpected(fmt::format("SMTP 服务器 {}:{} 没有可用地址", config.host, config.port));
    curl_slist* pinned = curl_slist_append(nullptr, fmt::format("{}:{}:{}", config.host, config.port, list).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinned_owner(pinned, &curl_slist_free_all);
    curl_easy_setopt(h.get(), CURLOPT_RESOLVE, pinned);

    auto rc = curl_easy_perform(h.get());
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_COULDNT_RESOLVE_HOST:
            return std::unexpected(fmt::format("解析 SMTP 服务器 {} 失败: {}", config.host, detail));
        case CURLE_COULDNT_CONNECT:
            return std::unexpected(fmt::format("连不上 SMTP 服务器 {}:{}: {}", config.host, config.port, detail));
        case CURLE_OPERATION_TIMEDOUT:
            return std::unexpected(fmt::format("连接 SMTP 服务器 {}:{} 超时: {}", config.host, config.port, detail));
        case CURLE_LOGIN_DENIED:
            return std::unexpected(fmt::format("SMTP 登录失败: {}", detail));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return std::unexpected(fmt::format("和 SMTP 服务器建立加密连接失败: {}", detail));
        default:
            return std::unexpected(fmt::format("SMTP 服务器没有正常应答: {}", detail));
    }
    // Say goodbye politely; its outcome does not matter.
    static constexpr char quit[] = "QUIT\r\n";
    size_t sent = 0;
    (void)curl_easy_send(h.get(), quit, sizeof quit - 1, &sent);
    return {};
}

}  // namespace tidepost::mail::wire::smtp
