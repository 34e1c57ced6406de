// Bringing a list of INBOX messages into the local database with the mail
// server and the database busy at the same time. A reader thread fetches the
// UIDs batch by batch, a second thread parses each fetched batch, and the
// calling thread stores the parsed batches in order. Between the stages wait
// at most `kQueuedBatches` batches, and the reader fetches no further while
// `kQueuedBytes` of fetched mail wait to be stored, so a pull of any length
// holds a bounded amount of mail in memory.
//
// The INBOX pull and the history fetch both store through here; each keeps
// one database connection for the whole of its pull.
#pragma once

#include "core/db.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::mail::sync {

// One batch on its way: the UIDs asked for, the messages the server handed
// over, the UIDs it refused to hand over (with its answer), and, once
// parsed, each message made ready for storing (pointing into `messages`).
struct FetchedBatch {
    std::vector<std::uint32_t> uids;
    std::vector<mail::wire::imap::FetchedMessage> messages;
    std::vector<std::pair<std::uint32_t, std::string>> refused;
    std::vector<Prepared> prepared;
};

inline constexpr std::size_t kQueuedBatches = 2;
inline constexpr std::size_t kQueuedBytes = std::size_t{64} << 20;

// Fetches one batch of UIDs (fills `messages` and `refused`).
using FetchBatch = std::function<mail::wire::imap::Result<FetchedBatch>(const std::vector<std::uint32_t>&)>;
// Fetches one batch like `FetchBatch`; when `next` is not empty its UID
// FETCH is sent before this answer is read, and the next call is for it.
using FetchAhead = std::function<mail::wire::imap::Result<FetchedBatch>(const std::vector<std::uint32_t>& uids,
                                                                        const std::vector<std::uint32_t>& next)>;
// Stores one parsed batch; false stops the pull (nothing more is fetched).
using StoreBatch = std::function<bool(FetchedBatch&)>;

// How a run ended when not every batch was stored.
struct PipelineEnd {
    std::optional<mail::wire::imap::Error> fetch_error;  // the fetch (or parse) that failed; the batches before it were stored
    bool cut_short = false;                              // `more` said no before a fetch
    bool stopped = false;                                // `store` said stop
    std::size_t stored = 0;                              // batches `store` was called for and agreed to
};

// The connection a pull writes through from start to end. Commits are
// synchronous (`PRAGMA synchronous = FULL`): a committed batch is on the disk
// before the next is written, and survives a crash or a power cut; while a
// `Checkpointer` runs on it, the log is synced in groups instead and the
// pull is durable once `Checkpointer::finish()` or `durable()` has returned. A batch's pages
// stay in the connection's cache until its commit writes each of them once
// (up to `kQueuedBytes` of pages), and the cache keeps the indexes a batch
// looks up.
core::db::Result<core::db::Conn> pull_connection(const core::db::Db& db);

// Runs `uids` in batches of `batch_size` through fetch, parse and `store`.
// `fetch` and `more` (asked before each fetch; none means always) run on the
// reader thread, which alone uses the connection behind them until this
// returns; `store` runs on the calling thread, in UID-list order. Returns
// once both helper threads have ended.
PipelineEnd run_pipeline(const std::vector<std::uint32_t>& uids, std::size_t batch_size, const FetchBatch& fetch,
                         const StoreBatch& store, const std::function<bool()>& more = {});
// The same with each batch's UID FETCH sent while the one before is read,
// when `more` allows it then. A batch sent that the pull does not take
// (it ended first) is left to the caller to drop (`BatchFetcher::drop`).
PipelineEnd run_pipeline(const std::vector<std::uint32_t>& uids, std::size_t batch_size, const FetchAhead& fetch,
                         const StoreBatch& store, const std::function<bool()>& more = {});

// The INBOX fetch of a batch: the whole batch in one UID FETCH; a batch the
// server refuses is asked for again one UID at a time, so that one bad
// message fails alone. A failure of the connection is the error.
mail::wire::imap::Result<FetchedBatch> fetch_batch(mail::wire::imap::Session& session, const std::vector<std::uint32_t>& uids);

// `fetch_batch` as a `FetchAhead`: the next batch's UID FETCH goes before
// this batch's answer is read, so the server is at work on it meanwhile.
// A refused batch is asked for one UID at a time once the answer sent
// ahead has been read (and kept for its call). `drop` reads and drops an
// answer sent ahead and not taken; it runs, at the latest, when the object
// goes, and must before the session is used for anything else.
class BatchFetcher {
public:
    explicit BatchFetcher(mail::wire::imap::Session& session) : session_(session) {}
    BatchFetcher(const BatchFetcher&) = delete;
    BatchFetcher& operator=(const BatchFetcher&) = delete;
    ~BatchFetcher() { drop(); }

    mail::wire::imap::Result<FetchedBatch> operator()(const std::vector<std::uint32_t>& uids,
                                                      const std::vector<std::uint32_t>& next);
    void drop();

private:
    using Answer = mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>>;
    mail::wire::imap::Session& session_;
    std::optional<mail::wire::imap::SentFetch> ahead_;  // sent, not taken
    std::optional<Answer> early_;                       // its answer, when read before its call
};

}  // namespace tidepost::mail::sync
