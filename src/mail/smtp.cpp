/*
 * Maps the SMTP security modes to their setting texts and back; only the exact lower-case texts
 * are read, so "TLS" gives none and the caller chooses what follows.
 */
#include "mail/smtp.hpp"

namespace tidepost::mail::smtp {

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

}  // namespace tidepost::mail::smtp
