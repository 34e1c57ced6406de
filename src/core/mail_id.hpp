// The mail id: the stable identifier of one received message, the SHA-256
// of its Message-ID, recipient, sender and arrival time, independent of the
// mailbox, folder, UID and UIDVALIDITY it was fetched under.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tidepost::core::mail_id {

// 64 lower-case hex digits from the raw message bytes and the arrival text
// (made by `internal_date`, or empty when the server gave no INTERNALDATE).
std::string compute(std::string_view raw, std::string_view arrival);

// "%Y-%m-%dT%H:%M:%SZ" of a UTC instant; the fraction is dropped.
std::string internal_date(std::chrono::system_clock::time_point t);

// Splits at blank, TAB, CR and LF, drops empty pieces, joins with one blank.
std::string collapse_whitespace(std::string_view bytes);

// White space removed, the part between the first "<" and the ">" after it
// (when both are there), ASCII letters lower-cased.
std::string normalize_message_id(std::string_view value);

}  // namespace tidepost::core::mail_id
