// The tidy-up's relabel and analyze pages. Relabelling decides the labels
// of each e-mail again with the team's current catalogue (on up to four
// threads) and writes those that changed, never over a person's edit;
// analysing hands e-mails that never got a complete AI analysis back to
// screening while AI quota is left. Every e-mail's outcome goes into the
// job's ledger with its progress; the label keys are marked before they are
// written, so a write cut off by a restart is sent again with the same keys.
#pragma once

#include "tidy/runner.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::tidy::relabel {

inline constexpr std::string_view kRequeueTitle = "邮件整理：补全 AI 摘要和重要性，重新交给 AI 分析";

// Moves the job on past one e-mail (its cursor and `processed`), applied to
// the progress written with that e-mail's outcome.
using Advance = std::function<void(store::Job&, const std::string& email_id)>;

// Decides and writes the labels of the rows, in row order, each e-mail's
// outcome saved as it completes; a pause note after 10 unreachable
// classifier answers in a row (counted across pages).
std::expected<std::optional<std::string>, api::http::ApiError> relabel_page(runner::Ctx& ctx, store::Job& job,
                                                                            const std::vector<nlohmann::json>& rows,
                                                                            const Advance& advance);

// Hands the rows back to AI screening (or stops the analyze step without
// quota); `advance` is applied once, to the progress saved with the outcome.
std::expected<void, api::http::ApiError> analyze_page(runner::Ctx& ctx, store::Job& job,
                                                      const std::vector<nlohmann::json>& rows,
                                                      const std::function<void(store::Job&)>& advance);

// The next page of the fetched pass after `last`.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> fetched_relabel_page(runner::Ctx& ctx,
                                                                                     const store::Job& job,
                                                                                     std::string_view last);

runner::PageResult relabel_phase_page(runner::Ctx& ctx, store::Job& job);
runner::PageResult analyze_phase_page(runner::Ctx& ctx, store::Job& job);

}  // namespace tidepost::tidy::relabel
