// A registered e-mail with attachment files, for the attachment round's
// tests and benchmark: on the server and in a desktop's local database,
// with its stored message and one local attachment row per file.
#pragma once

#include "screening/world.hpp"
#include "support/attachment_files.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tidepost::attachments::testing {

// `id` received at 09:`minute` with `parts` (those marked in
// `inline_parts` inline); on the server too unless `on` is another
// desktop's state.
inline void mail_with_files(screening::testing::World& world, const std::string& id,
                            const std::vector<testsupport::MailPart>& parts, int minute,
                            const std::vector<bool>& inline_parts = {}, const core::state::AppState* on = nullptr) {
    const auto& s = on ? *on : world.state;
    if (!on) world.mail(id);
    else world.local(id, "正文", s);
    auto conn = s.db.conn();
    const auto raw = testsupport::mail_with_attachments(parts);
    const core::db::BlobView blob{reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
    bool ok = conn && conn->execute("UPDATE email_messages SET raw = ?2, registered = 1, received_at = ?3 WHERE id = ?1", id,
                                    blob, fmt::format("2025-03-01T09:{:02}:00.000Z", minute));
    for (std::size_t i = 0; ok && i < parts.size(); ++i)
        ok = ok && conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                 "size_bytes, is_inline, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'x')",
                                 fmt::format("{}-{}", id, i), id, static_cast<std::int64_t>(i), parts[i].name, parts[i].type,
                                 static_cast<std::int64_t>(parts[i].bytes.size()),
                                 i < inline_parts.size() && inline_parts[i]);
    if (!ok) throw std::runtime_error("cannot store the e-mail with its files");
}

}  // namespace tidepost::attachments::testing
