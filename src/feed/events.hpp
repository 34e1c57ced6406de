// What the change feed reads off the server's change stream, kept free of
// any connection so it can be checked piece by piece: the messages the
// subscriber hands on, the judging of the stream's answer, the reader of
// server-sent events (the part of that format the feed understands), the
// back-off between attempts and the reading of one change's JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::feed::events {

// One message from the subscriber (or the window's focus hook) to whoever
// follows the changes.
struct Msg {
    enum class Kind {
        Subscribed,    // the stream has just been opened
        Event,         // `data`: one event's data lines joined by line feeds
        Unsubscribed,  // an attempt failed or the open stream ended
        Focused,       // the main window gained the focus
    };
    Kind kind;
    std::string data;

    bool operator==(const Msg&) const = default;
};

// Bounds on what the server may send: one line, and one event's data.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;
inline constexpr std::size_t kMaxEventData = std::size_t{1} << 20;

// Whether an answer with this status and "content-type" (none: absent) is
// an open event stream.
bool opens_stream(std::uint16_t status, const std::optional<std::string>& content_type);

// The failure text of an answer that `opens_stream` refused, from its status
// and (the start of) its body: "HTTP 401：word" or "HTTP 204" for a status
// other than 200, "不是事件流：" and the body's first 200 characters for
// another content type.
std::string refusal(std::uint16_t status, std::string_view body);

// Splits the stream's bytes into lines and lines into events. `on_event`
// gets each event's data; its false ends the stream ("已退出").
class Reader {
public:
    // Reads one more piece of the stream. A failure (a line or an event's
    // data over its bound, bytes that are not UTF-8, `on_event` refusing)
    // is the text the stream ends with; nothing is read after it.
    std::expected<void, std::string> feed(std::string_view bytes, const std::function<bool(std::string data)>& on_event);

private:
    std::expected<void, std::string> line(std::string_view text, const std::function<bool(std::string)>& on_event);

    std::string line_;                   // the line read so far
    std::vector<std::string> data_;      // the data lines of the event under assembly
    std::size_t data_size_ = 0;          // their bytes, with the line feeds joining them
};

// The wait between attempts: 2 s at first, doubled after each failure up to
// 60 s, back to 2 s after an attempt that lasted 60 s or more.
class Backoff {
public:
    // The wait after an attempt that lasted `lived`.
    std::chrono::seconds after_attempt(std::chrono::steady_clock::duration lived);
    // The wait after a failure to obtain a token.
    std::chrono::seconds after_token_failure();

private:
    std::int64_t delay_ = 2;
};

// One change as the stream reports it; a member that is missing or of
// another type reads as empty text ("unread" as false).
struct Change {
    std::string entity;   // "works", "inbox", "notifications" or anything else
    std::string op;       // "INSERT" for a new row
    std::string id;
    std::string team_id;
    std::string kind;     // "work_reminder" for a work's due-date reminder
    bool unread = false;
};

// An event's data read as a change: none when it is not one JSON object, or
// nests deeper than the program reads from outside.
std::optional<Change> read_change(std::string_view data);

}  // namespace tidepost::feed::events
