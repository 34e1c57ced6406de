// Reading the Authentication-Results header of a received message: which
// domains the receiving server found a passing DKIM signature for. Only
// the topmost such header can count, and only when it names a server the
// user's mailbox trusts (its authserv-id): a receiving server that adds no
// header of its own leaves the sender's on top, and a sender may write
// anything there. The trusted id is the mailbox's setting, or learnt from
// its recent mail when one id stands on top of all of it.
//
// Pure; nothing here fails loudly: a value that cannot be read reports no
// domain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::auth_results {

// The signing domains (lower case, without a trailing dot) of the "dkim"
// results that are "pass" in one header value: the "header.d" property, or
// the domain of "header.i" when there is no "header.d". Comments are
// ignored, quoted values unquoted; method, result and property names are
// compared without regard to ASCII case.
std::vector<std::string> dkim_pass_domains(std::string_view value);

// The authserv-id of one header value (its first word, before any version
// and the first ";"), lower case, without a trailing dot; empty when none.
std::string authserv_id(std::string_view value);

// The authserv-id of the topmost Authentication-Results header of a raw
// message; empty when it has none.
std::string topmost_authserv_id(std::string_view raw);

// `dkim_pass_domains` of the topmost Authentication-Results header of a
// raw message when its authserv-id is one of `trusted` (compared as
// `authserv_id` gives them; empty ones never match); empty otherwise.
std::vector<std::string> trusted_dkim_pass_domains(std::string_view raw, const std::vector<std::string>& trusted);

// Enough recent mail of one mailbox to learn its server's id from.
inline constexpr std::size_t kLearnFrom = 10;
inline constexpr std::size_t kLearnDomains = 3;

// One received message as learning reads it.
struct Sample {
    std::string topmost_id;     // `topmost_authserv_id`
    std::string sender_domain;  // lower case
};

// The id the receiving server writes, learnt from a mailbox's most recent
// received messages (newest first; mail that claims to be the platform's
// is left out by the caller): the id that stands on top of every one of
// the last `kLearnFrom`, which come from at least `kLearnDomains` sender
// domains. Empty when there is too little mail or the ids differ.
std::string learnt_id(const std::vector<Sample>& recent);

}  // namespace tidepost::mail::wire::auth_results
