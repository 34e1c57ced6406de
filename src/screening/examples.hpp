// Label decisions that need no AI: a label whose example line equals an
// e-mail's subject (ignoring case and runs of white space) is decided
// outright; any list of decided keys is settled to the at most three keys
// an e-mail may carry; and the guidance examples a pending re-screen of an
// e-mail asked for are looked up.
#pragma once

#include "account/remote.hpp"
#include "labels/catalog/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::examples {

// The subject with runs of white space as one blank, trimmed, in full
// Unicode lower case: how subjects and example lines are compared.
std::string normalized(std::string_view text);

// The settled keys of the enabled labels (in catalogue order) one of whose
// example lines equals the subject; none for a blank subject.
std::vector<std::string> exact_example_keys(std::string_view subject, const labels::catalog::Catalog& labels);

// `keys` without parents of listed children, a label that may not overlap
// alone, then at most three.
std::vector<std::string> settle_keys(const std::vector<std::string>& keys, const labels::catalog::Catalog& labels);

// The example keys of the newest "ai_rescreen" event of the e-mail, when
// that event came after the e-mail was last screened and named keys; none
// otherwise, also when a read fails (logged).
std::optional<std::vector<std::string>> rescreen_example_keys(const account::remote::Remote& remote,
                                                              std::string_view email_id);

}  // namespace tidepost::screening::examples
