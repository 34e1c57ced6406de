// Reading the Authentication-Results header of a received message: which
// domains the receiving server found a passing DKIM signature for. Only a
// header the user's own receiving server wrote can count: every server on
// the way puts its Received field on top, and a server that checks
// signatures writes its results above its own Received field, so that is
// the topmost Authentication-Results with no Received field above it and at
// least one below. Anything written further down was there before the mail
// reached the user's server (a sender may write anything), and a message
// that never passed a server (no Received below) proves nothing. Such a
// header counts only when it names a server the mailbox trusts (its
// authserv-id): the mailbox's setting, or learnt from its recent mail when
// one id stands in that place throughout.
//
// Pure; nothing here fails loudly: a value that cannot be read reports no
// domain.
#pragma once

#include <cstddef>
#include <optional>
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

// The value of the Authentication-Results header the receiving server
// wrote on a raw message: the topmost one, when no Received field stands
// above it and at least one below it; none otherwise (no such header, or
// one that may have been written before the mail reached that server).
std::optional<std::string> receiving_server_results(std::string_view raw);

// The authserv-id of `receiving_server_results`; empty when there is none.
std::string receiving_authserv_id(std::string_view raw);

// `dkim_pass_domains` of `receiving_server_results` when its authserv-id is
// one of `trusted` (compared as `authserv_id` gives them; empty ones never
// match); empty otherwise.
std::vector<std::string> trusted_dkim_pass_domains(std::string_view raw, const std::vector<std::string>& trusted);

// Enough recent mail of one mailbox to learn its server's id from.
inline constexpr std::size_t kLearnFrom = 10;
inline constexpr std::size_t kLearnDomains = 3;

// One received message as learning reads it.
struct Sample {
    std::string topmost_id;     // `receiving_authserv_id`
    std::string sender_domain;  // lower case
};

// The id the receiving server writes, learnt from a mailbox's most recent
// received messages (newest first; mail that claims to be the platform's
// is left out by the caller): the receiving server's id on every one of the
// last `kLearnFrom`, which come from at least `kLearnDomains` sender
// domains. Empty when there is too little mail, one of them shows no such
// id, or the ids differ.
std::string learnt_id(const std::vector<Sample>& recent);

}  // namespace tidepost::mail::wire::auth_results
