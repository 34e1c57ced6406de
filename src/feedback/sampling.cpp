/*
 * Finds recent mail like the e-mail a feedback chat is about and turns trial results into the
 * figures and sentences of an answer. load_recent pages rows out of the database, keeps those the
 * caller may see and joins each with its work item, giving SameKind records. handling_same_kind
 * narrows such records and pick_samples orders them; both compare subjects as sets of character
 * pairs, made by normalize_subject and then bigrams. The remaining functions shape counts and
 * verdicts into JSON. Nothing is kept between calls, and only load_recent reads from the server.
 */
#include "feedback/sampling.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "guidance/content/text.hpp"
#include "labels/catalog/catalog.hpp"
#include "server/serverdb.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace tidepost::feedback {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;

namespace {

// Must list every column SameKind::from_row reads; a column left out here would look like an empty
// or null value there.
constexpr std::string_view kRecentColumns =
    "id,subject,sender_address,received_at,handling_state,state_actor_type,ai_labels,labels_edited_at,mailbox_gone_at";

// For columns where only being set matters: a time in "labels_edited_at" means edited, whatever
// the time is.
bool present(const json& row, const char* name) { return !api::http::member_or_null(row, name).is_null(); }

// Milliseconds since the epoch, for sorting only. A time that can't be parsed gives 0, which puts
// the record behind those with a current date when all else is equal.
std::int64_t received_millis(std::string_view text) {
    const auto t = util::parse_rfc3339(text);
    if (!t) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Size of the intersection. Walking the smaller set keeps the number of lookups low, and count()
// on a set is 0 or 1, so the sum counts each common element once.
std::size_t shared(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    std::size_t n = 0;
    for (const auto& x : small) n += large.count(x);
    return n;
}

}  // namespace

SameKind SameKind::from_row(const json& row, std::optional<WorkInfo> work) {
    SameKind s;
    s.id = api::http::text_or_empty(row, "id");
    s.subject = api::http::text_or_empty(row, "subject");
    s.sender_address = api::http::text_or_empty(row, "sender_address");
    // An address without a usable domain leaves this empty instead of dropping the record; the
    // subject can still match it.
    s.sender_domain = guidance::content::normalize_domain(s.sender_address).value_or("");
    s.received_at = api::http::text_or_empty(row, "received_at");
    s.handling_state = api::http::text_or_empty(row, "handling_state");
    s.state_actor_type = text_opt(row, "state_actor_type");
    s.ai_labels = labels::catalog::string_list(api::http::member_or_null(row, "ai_labels"));
    s.labels_edited = present(row, "labels_edited_at");
    s.mailbox_gone = present(row, "mailbox_gone_at");
    s.work = std::move(work);
    return s;
}

// The member names must stay the same as in current_sample, so that the current e-mail and the
// others can stand in one list.
json SameKind::sample() const {
    return {{"emailId", id}, {"subject", subject}, {"senderAddress", sender_address}, {"receivedAt", received_at}};
}

json current_sample(const Context& c) {
    return {{"emailId", c.id}, {"subject", c.subject}, {"senderAddress", c.sender_address}, {"receivedAt", c.received_at}};
}

// Pages through the mail, drops rows the caller may not see, then asks `works` once for all
// remaining ids. A failure at any of these steps fails the whole call; no partial list is
// returned.
std::expected<Recent, Error> load_recent(const account::remote::Remote& remote,
                                         const std::optional<std::vector<std::string>>& states, const WorksLookup& works) {
    // Taken once, before the loop, so that all pages use the same cutoff; a cutoff moving between
    // pages would shift the offsets.
    const auto since = thirty_days_ago();
    std::vector<json> rows;
    std::unordered_map<std::string, std::size_t> at;
    Recent out;
    for (std::size_t page = 0; page < kRecentPages; ++page) {
        Query q = remote.in_team();
        q.param("select", kRecentColumns).filter("received_at", "gte", since).filter("deleted_at", "is", "null");
        if (states)
            q.filter("state_actor_type", "eq", "ai").is_in("handling_state", *states);
        else
            q.filter("labels_edited_at", "is", "null");
        // The id breaks ties between mails received at the same moment. Without it their order
        // could differ from page to page, and offset paging could skip or repeat rows.
        q.order("received_at.desc,id.desc").param("limit", kRecentPage).param("offset", page * kRecentPage);
        auto got = remote.rows("email_messages", q);
        if (!got) return std::unexpected(std::move(got.error()));
        // The raw row count is kept before merging repeats, because the test for a last page below
        // depends on what the server sent.
        const std::size_t n = got->size();
        for (auto& row : *got) {
            const auto id = api::http::text_or_empty(row, "id");
            if (auto seen = at.find(id); seen != at.end()) {
                rows[seen->second] = std::move(row);  // a row shifted while paging: the later values, the earlier place
                continue;
            }
            at.emplace(id, rows.size());
            rows.push_back(std::move(row));
        }
        if (n < kRecentPage) break;
        // Set when the fourth page is full too, so 2000 rows read means "at least". It speaks of
        // rows read, not records returned: it stays true even if repeats and hidden mail leave far
        // fewer.
        if (page + 1 == kRecentPages) out.capped = true;
    }
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    // These point into `rows`, which must not grow or be reordered from here on. `ids` runs
    // parallel to it: ids[i] belongs to kept[i].
    std::vector<const json*> kept;
    std::vector<std::string> ids;
    for (const auto& row : rows)
        if (labels::catalog::email_visible_to(*catalog, api::http::member_or_null(row, "ai_labels"),
                                              remote.scope.profile_id)) {
            kept.push_back(&row);
            ids.push_back(api::http::text_or_empty(row, "id"));
        }
    auto found = works(ids);
    if (!found) return std::unexpected(std::move(found.error()));
    out.records.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto w = found->find(ids[i]);
        out.records.push_back(
            SameKind::from_row(*kept[i], w == found->end() ? std::nullopt : std::optional<WorkInfo>(w->second)));
    }
    return out;
}

// With 5 pairs in the pattern, 3 shared ones are enough (15 >= 15); with 4 pairs, 2 are too few
// (10 < 12) and 3 are needed. Pairs found only in the subject don't count against it, so a short
// hint can match a long subject.
bool covers(const std::unordered_set<std::string>& pattern, const std::unordered_set<std::string>& subject) {
    if (pattern.empty()) return false;
    return 5 * shared(pattern, subject) >= 3 * pattern.size();
}

// Keeps records whose present state the proposal would turn around. A sender domain decides alone
// when there is one; otherwise the subject pattern does; with neither, the state tests below are
// the only filter. A pattern of nothing but white space has no pairs and so matches no record.
std::vector<SameKind> handling_same_kind(const std::vector<SameKind>& records, std::string_view context_id,
                                         const HandlingProposal& proposal, std::string_view subject_pattern) {
    const auto pattern = bigrams(normalize_subject(subject_pattern));
    std::vector<SameKind> out;
    for (const auto& r : records) {
        if (r.id == context_id || r.state_actor_type != "ai") continue;
        if (!proposal.sender_domain.empty()) {
            if (!guidance::content::domain_matches(r.sender_domain, proposal.sender_domain)) continue;
        } else if (!subject_pattern.empty()) {
            if (!covers(pattern, bigrams(normalize_subject(r.subject)))) continue;
        }
        if (proposal.handling == "skip") {
            if (r.handling_state != "open") continue;
            if (r.work && (r.work->app_id || r.work->status != "todo" || r.work->user_touched || r.work->email_count > 1))
                continue;
        } else {
            // For any other handling, only mail that has not become work can change, so a record
            // with a work item is left out whatever its state.
            if ((r.handling_state != "triaging" && r.handling_state != "no_action") || r.work) continue;
        }
        out.push_back(r);
    }
    return out;
}

// Lower-cases, drops white space and turns each run of ASCII digits into one "#", so subjects that
// differ only in a number compare equal: "Order 1234 Ready" and "order 98 ready" both give
// "order#ready". White space ends a run, so "12 34" gives "##".
std::string normalize_subject(std::string_view text) {
    const auto lowered = util::lower_full(text);
    std::string out;
    out.reserve(lowered.size());
    bool in_digits = false;
    for (std::size_t i = 0; i < lowered.size();) {
        auto [c, n] = util::next_char(lowered, i);
        if (c >= '0' && c <= '9') {
            if (!in_digits) out += '#';
            in_digits = true;
        } else {
            in_digits = false;
            if (!util::is_space(c)) out.append(lowered, i, n);
        }
        i += n;
    }
    return out;
}

// Splits by whole UTF-8 characters, not bytes, so Chinese text pairs up properly. "abc" gives {ab,
// bc}, a single character gives itself and empty text gives an empty set. Repeats collapse: "aaa"
// gives only {aa}.
std::unordered_set<std::string> bigrams(std::string_view text) {
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size();) {
        auto n = util::next_char(text, i).second;
        chars.push_back(text.substr(i, n));
        i += n;
    }
    std::unordered_set<std::string> out;
    if (chars.size() == 1) out.emplace(chars[0]);
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) out.emplace(std::string(chars[i]) + std::string(chars[i + 1]));
    return out;
}

// Twice the shared pairs over the sum of both set sizes, from 0 to 1. "abc" and "abd" share one of
// two pairs each: 2 * 1 / 4 = 0.5. An empty side returns 0 early, which also avoids 0 / 0.
double subject_similarity(std::string_view a, std::string_view b) {
    const auto x = bigrams(normalize_subject(a));
    const auto y = bigrams(normalize_subject(b));
    if (x.empty() || y.empty()) return 0;
    return 2.0 * static_cast<double>(shared(x, y)) / static_cast<double>(x.size() + y.size());
}

// Orders by matching domain first, then subject likeness, then newest, and returns at most `limit`
// records. Light keys are sorted in place of the records, so each subject is compared once and not
// again at every sort step.
std::vector<SameKind> pick_samples(std::vector<SameKind> records, const std::optional<std::string>& domain,
                                   std::string_view subject, std::size_t limit) {
    struct Keyed {
        bool same_domain;
        double score;
        std::int64_t received;
        std::size_t at;
    };
    std::vector<Keyed> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        keys.push_back({domain && guidance::content::domain_matches(r.sender_domain, *domain),
                        subject_similarity(r.subject, subject), received_millis(r.received_at), i});
    }
    // Stable, so records equal in all three respects keep the order they came in.
    std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
        if (a.same_domain != b.same_domain) return a.same_domain;
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
        return a.received > b.received;
    });
    std::vector<SameKind> out;
    for (const auto& k : keys) {
        if (out.size() >= limit) break;
        // Each index occurs in one key only, so no record is moved from twice.
        out.push_back(std::move(records[k.at]));
    }
    return out;
}

// A count of 0 has its own sentence even when `capped` is set; the flag is still reported beside
// it. Any issue other than "handling" is worded as a change of category.
json same_kind_summary(std::string_view issue, std::size_t count, bool capped, std::string_view lang) {
    std::string sentence;
    const bool handling = issue == "handling";
    if (count == 0)
        sentence = Pair{"最近 30 天没有别的同类邮件要改", "No other similar emails from the last 30 days need changes"}.in(lang);
    else if (lang == "en")
        sentence = "After you confirm, " + std::string(capped ? "at least " : "") + std::to_string(count) + " similar " +
                   std::string(core::page_text::plural(count, "email", "emails")) + " from the last 30 days will be " +
                   (handling ? "re-checked with the new rule" : "re-categorized");
    else
        sentence = "确认后，最近 30 天同类的" + std::string(capped ? "至少 " : " ") + std::to_string(count) + " 封" +
                   (handling ? "也会按新规则重新判断" : "也会重新分类");
    return {{"count", count}, {"capped", capped}, {"sentence", std::move(sentence)}};
}

json sample_result(json sample, bool current, json before, json after, bool changed) {
    // Must be worked out before the moves below empty `before` and `after`. A null on either side
    // means that run gave no verdict.
    const bool failed = before.is_null() || after.is_null();
    sample["current"] = current;
    sample["before"] = std::move(before);
    sample["after"] = std::move(after);
    sample["changed"] = changed;
    sample["failed"] = failed;
    return sample;
}

json conclusion(std::size_t tried, std::size_t changed, std::size_t failed, std::string sentence) {
    return {{"tried", tried}, {"changed", changed}, {"failed", failed}, {"sentence", std::move(sentence)}};
}

// Begins with its own comma because it is put directly after a finished sentence; empty when
// nothing failed.
std::string untried_suffix(std::size_t failed, std::string_view lang) {
    if (failed == 0) return {};
    return lang == "en" ? ", " + std::to_string(failed) + " couldn't be tried" : "，" + std::to_string(failed) + " 封没试成";
}

std::string nothing_changed(std::size_t tried, std::string_view lang) {
    return lang == "en" ? "Tried " + std::to_string(tried) + " " + std::string(core::page_text::plural(tried, "email", "emails")) +
                              " and nothing changed"
                        : "试了 " + std::to_string(tried) + " 封，结果都没变";
}

std::string of_the_tried(std::size_t tried) {
    using core::page_text::plural;
    return fmt::format("of {} {} {}", plural(tried, "this", "these"), tried, plural(tried, "email", "emails"));
}

// Each pair holds the verdict before and after the rule, true meaning the mail becomes a task. For
// "skip", the pairs (true,false), (true,true), (false,false) and (none,true) give tried 3, changed
// 1, flipped 1, still 1 and failed 1. The (false,false) pair is in neither figure of the sentence,
// so the two need not add up to the number tried.
json handling_conclusion(const std::vector<std::pair<std::optional<bool>, std::optional<bool>>>& pairs,
                         std::string_view handling, std::string_view lang) {
    std::size_t tried = 0, changed = 0, flipped = 0, still = 0;
    const bool skip = handling == "skip";
    for (const auto& [before, after] : pairs) {
        if (!before || !after) continue;
        ++tried;
        if (*before != *after) ++changed;
        if (skip) {
            if (*before && !*after) ++flipped;
            if (*after) ++still;
        } else {
            if (!*before && *after) ++flipped;
            if (!*after) ++still;
        }
    }
    const std::size_t failed = pairs.size() - tried;
    // Covers an empty list as well as one where every run failed; the count of failures is still
    // returned.
    if (tried == 0) return conclusion(0, 0, failed, kTrialNotRun.in(lang));
    const bool en = lang == "en";
    const auto t = std::to_string(tried), f = std::to_string(flipped), s = std::to_string(still);
    const std::string tasks(core::page_text::plural(flipped, "a task", "tasks"));
    std::string sentence;
    if (changed == 0)
        sentence = nothing_changed(tried, lang);
    else if (skip)
        sentence = en ? "With this rule: " + of_the_tried(tried) + ", " + f + " would no longer become " + tasks + " and " + s +
                            " still would"
                      : "加上这条后：这 " + t + " 封里 " + f + " 封不再成为工作，" + s + " 封仍会成为工作";
    else
        sentence = en ? "With this rule: " + of_the_tried(tried) + ", " + f + " would become " + tasks + " and " + s + " still " +
                            std::string(core::page_text::plural(still, "needs", "need")) + " no action"
                      : "加上这条后：这 " + t + " 封里 " + f + " 封会成为工作，" + s + " 封仍不用处理";
    return conclusion(tried, changed, failed, sentence + untried_suffix(failed, lang));
}

}  // namespace tidepost::feedback
