// The IMAP client's reading of server responses: the values a response is
// made of (atoms, strings, NIL, lists) and the parsed response. The reader
// itself (lines, literals within the transport's bounds, the capabilities
// a server announces in its untagged answers and response codes) works on
// a session's connection; its tolerant tokenizer takes what is there rather
// than failing on extra blanks, stray parentheses or unterminated quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::imap {

// One token of a server response.
struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    std::string text;           // atom or string (a literal is a string)
    std::vector<Value> items;   // list
};

// One server response, literals included.
struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;            // tagged responses
    std::string number;         // "* 12 FETCH ...": "12"
    std::string name;           // upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, FETCH, EXISTS, ...
    std::vector<Value> data;    // the tokens after the name (non-status responses)
    std::string code;           // status responses: the text inside [ ], e.g. "UIDVALIDITY 42"
    std::string text;           // status responses: the human text; continuation: its text
    bool is_status() const;
};

// Per thread: when on, CAPABILITY lines ending in blanks are repaired as
// they are read. The IDLE watcher turns it on around its CAPABILITY query.
extern thread_local bool TIDY_CAPABILITY;

// A "* CAPABILITY ..." line whose trailing run of CR, LF and blanks holds a
// blank comes back without the run and with CR LF; other lines unchanged.
std::string tidy_capability_line(std::string_view line);

}  // namespace tidepost::mail::wire::imap
