/*
 * Turns the raw bytes of an event stream into whole events and reads an event's JSON as a Change.
 * Reader::feed collects bytes in line_ until a line feed, and Reader::line gathers data values
 * until a blank line hands them, joined, to on_event. Both buffers survive between calls, so
 * pieces may be cut at any byte. A failure can leave a half-built event behind, so a new stream
 * needs a fresh Reader.
 */
#include "feed/events.hpp"

#include "core/util.hpp"
#include "server/net.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::feed::events {

bool opens_stream(std::uint16_t status, const std::optional<std::string>& content_type) {
    if (status != 200 || !content_type) return false;
    // A prefix test, so "text/event-stream; charset=utf-8" passes too; the comparison is
    // case-sensitive.
    return server::net::visible_ascii(*content_type) && content_type->starts_with("text/event-stream");
}

std::string refusal(std::uint16_t status, std::string_view body) {
    // a body that is not text counts as empty
    const std::string_view text = core::util::utf8_valid(body) ? body : std::string_view();
    if (status != 200) {
        auto start = core::util::char_prefix(core::util::trim(text), 200);
        if (start.empty()) return fmt::format("HTTP {}", status);
        return fmt::format("HTTP {}：{}", status, start);
    }
    return "不是事件流：" + core::util::char_prefix(text, 200);
}

std::expected<void, std::string> Reader::feed(std::string_view bytes, const std::function<bool(std::string)>& on_event) {
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        auto part = bytes.substr(0, lf);
        // Checked before appending, so line_ stays bounded even when no line feed ever comes.
        if (line_.size() + part.size() > kMaxLine + 2) {
            // (room for the two carriage returns a line may end with)
            return std::unexpected(fmt::format("事件流的一行超过 {} 字节", kMaxLine));
        }
        line_.append(part);
        // The unfinished line stays in line_ and the next call continues it.
        if (lf == std::string_view::npos) break;
        bytes.remove_prefix(lf + 1);
        std::string text = std::move(line_);
        line_.clear();
        std::string_view view(text);
        if (view.ends_with('\r')) view.remove_suffix(1);
        if (view.ends_with('\r')) view.remove_suffix(1);
        if (view.size() > kMaxLine) return std::unexpected(fmt::format("事件流的一行超过 {} 字节", kMaxLine));
        if (auto done = line(view, on_event); !done) return done;
    }
    return {};
}

std::expected<void, std::string> Reader::line(std::string_view text, const std::function<bool(std::string)>& on_event) {
    // a line feed never sits inside a multi-byte character, so each line can
    // be checked on its own
    if (!core::util::utf8_valid(text)) return std::unexpected("事件流含有不是 UTF-8 的字节");
    if (text.empty()) {
        // Tests for data lines, not bytes: a lone "data:" still yields an event with empty text,
        // while repeated blank lines yield none.
        if (data_.empty()) return {};
        std::string joined;
        joined.reserve(data_size_);
        for (std::size_t i = 0; i < data_.size(); ++i) {
            if (i) joined.push_back('\n');
            joined.append(data_[i]);
        }
        data_.clear();
        data_size_ = 0;
        if (!on_event(std::move(joined))) return std::unexpected("已退出");
        return {};
    }
    if (text.front() == ':') return {};
    auto colon = text.find(':');
    auto name = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (name != "data") return {};
    // Counts the joining line feed from the second value on: "ab" and "cd" make 2 + 3 = 5, the
    // size of the joined text.
    data_size_ += value.size() + (data_.empty() ? 0 : 1);
    if (data_size_ > kMaxEventData) {
        data_.clear();
        data_size_ = 0;
        return std::unexpected(fmt::format("一个事件的数据超过 {} 字节", kMaxEventData));
    }
    data_.emplace_back(value);
    return {};
}

std::chrono::seconds Backoff::after_attempt(std::chrono::steady_clock::duration lived) {
    // Resets the delay before it is used, so a long-lived stream is retried after 2 s.
    if (lived >= std::chrono::seconds(60)) delay_ = 2;
    return after_token_failure();
}

std::chrono::seconds Backoff::after_token_failure() {
    auto wait = std::chrono::seconds(delay_);
    // Capping at 30 before doubling gives waits of 2, 4, 8, 16, 32, 60 and then 60 again.
    delay_ = std::min<std::int64_t>(delay_, 30) * 2;
    return wait;
}

std::optional<Change> read_change(std::string_view data) {
    // The depth is checked on the raw text, before the parser builds anything from it.
    if (!core::util::json_depth_within(data)) return std::nullopt;
    auto doc = nlohmann::json::parse(data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto text = [&](const char* name) {
        auto it = doc.find(name);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Change c;
    c.entity = text("entity");
    c.op = text("op");
    c.id = text("id");
    c.team_id = text("team_id");
    c.kind = text("kind");
    auto unread = doc.find("unread");
    c.unread = unread != doc.end() && unread->is_boolean() && unread->get<bool>();
    return c;
}

}  // namespace tidepost::feed::events
