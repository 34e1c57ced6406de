// Loads what the personal "the AI judged this wrongly" chat knows about one
// e-mail (the `Context` of feedback/context_data.hpp), afresh from the
// server for every chat turn, trial and confirmation and never stored: the
// e-mail's row, the labels the viewer may use, the personal guidance rules
// that speak about mail like it, its work and the user's last label edit.
// Also the helpers the three personal routes share: the failure mapping,
// the scoped threads' results and the call of a server function.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/scoped_threads.hpp"
#include "core/state.hpp"
#include "feedback/context_data.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::feedback {

// Loads the context of `email_id` for the caller (404 `kNotFound` for a
// missing, deleted or hidden e-mail); load failures go through `failed`
// with the caller's `failure` text.
std::expected<Context, Error> context_of(const core::state::AppState& state, const account::remote::Remote& remote,
                                         std::string_view email_id, std::string_view lang, Pair failure);

// The works row of the e-mail's work, or none.
std::expected<std::optional<nlohmann::json>, Error> work_of_email(const account::remote::Remote& remote,
                                                                 std::string_view email_id);
// The active guidance version of the caller's team: (id, content), or none.
std::expected<std::optional<std::pair<std::string, guidance::content::Content>>, Error> active_guidance(
    const account::remote::Remote& remote);
// The metadata of the user's last label edit of the e-mail, or null.
std::expected<nlohmann::json, Error> last_label_edit(const account::remote::Remote& remote, std::string_view email_id);
// The keys that edit took away, still missing and visible; empty once the
// e-mail's labels changed after the edit.
std::vector<std::string> labels_before_edit(const nlohmann::json& edit, const std::vector<std::string>& current,
                                            const std::vector<std::string>& visible);
// The non-empty string elements of `value[member]`, as they are.
std::vector<std::string> key_list(const nlohmann::json& value, const char* member);
// The guidance examples that give a handling rule for mail of `sender_domain`.
std::vector<Rule> rules_of(const guidance::content::Examples& examples, std::string_view sender_domain);

// The error the user sees for a failed step (see the module's comment).
Error failed(Error error, std::string_view lang, Pair failure);

// Calls a server function and unwraps its reply; a missing function is 503
// "schema_missing".
std::expected<nlohmann::json, Error> call_function(const account::remote::Remote& remote, std::string_view function,
                                                   const nlohmann::json& args, std::string_view lang);

// The joined thread's own result; a throw that ended it becomes 500 with
// `crash_text`.
template <class T>
std::expected<T, Error> join(core::scoped::ThreadScope::Handle<std::expected<T, Error>>& handle, std::string_view lang,
                             Pair crash_text = kLoadCrashed) {
    auto& outcome = handle.join();
    if (outcome.crash || !outcome.value) return std::unexpected(Error(500, crash_text.in(lang)));
    return std::move(*outcome.value);
}

// The 500 of a request whose scoped thread could not be started.
Error no_thread();

// The current time less 30 days, as RFC 3339 with milliseconds and "Z".
std::string thirty_days_ago();

}  // namespace tidepost::feedback
