#include "mail/sync_pipeline.hpp"

#include "core/rt.hpp"
#include "mail/wire/html_tree.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tidepost::mail::sync {

namespace {

// A queue of at most `capacity` batches between two stages. `close` ends the
// stream once the waiting batches are taken; `cancel` ends it at once, for
// both sides.
class Queue {
public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}

    // False when the stream was cancelled (the batch is dropped).
    bool push(FetchedBatch batch) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
        if (cancelled_) return false;
        items_.push_back(std::move(batch));
        cv_.notify_all();
        return true;
    }

    // The next batch; none at the end of the stream.
    std::optional<FetchedBatch> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancelled_ || closed_ || !items_.empty(); });
        if (cancelled_ || items_.empty()) return std::nullopt;
        auto out = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return out;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void cancel() {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<FetchedBatch> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
};

// The bytes of fetched mail not stored yet. The reader waits before a fetch
// while the limit is reached and something is still in flight, so a single
// batch larger than the limit still passes.
class Budget {
public:
    // False when cancelled.
    bool wait_for_room() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancelled_ || in_flight_ == 0 || bytes_ < kQueuedBytes; });
        return !cancelled_;
    }
    void add(std::size_t bytes) {
        std::lock_guard lock(mu_);
        bytes_ += bytes;
        ++in_flight_;
    }
    void release(std::size_t bytes) {
        std::lock_guard lock(mu_);
        bytes_ -= std::min(bytes_, bytes);
        if (in_flight_ > 0) --in_flight_;
        cv_.notify_all();
    }
    void cancel() {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t bytes_ = 0;
    std::size_t in_flight_ = 0;
    bool cancelled_ = false;
};

std::size_t bytes_of(const FetchedBatch& b) {
    std::size_t n = 0;
    for (const auto& m : b.messages) n += m.raw.size();
    return n;
}

std::string what_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "未知异常";
    }
}

}  // namespace

core::db::Result<core::db::Conn> pull_connection(const core::db::Db& db) {
    auto conn = db.conn();
    if (!conn) return conn;
    if (auto r = conn->exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
    // A cache that overflows mid-batch writes pages to the log early; the
    // commit then writes those it changed again, and reads back every page
    // of the log after the first rewritten one to redo the checksums. So a
    // batch stays in the cache up to `kQueuedBytes` of pages (the most of
    // fetched mail the pull holds anyway) and spills only past that.
    auto page = conn->scalar("PRAGMA page_size");
    if (!page) return std::unexpected(page.error());
    const auto spill_pages = static_cast<std::int64_t>(kQueuedBytes) / std::max<std::int64_t>(page->value_or(4096), 512);
    if (auto r = conn->exec(fmt::format("PRAGMA cache_spill = {}; PRAGMA cache_size = -8192", spill_pages)); !r)
        return std::unexpected(r.error());
    return conn;
}

namespace {

PipelineEnd run_stages(const std::vector<std::uint32_t>& uids, std::size_t batch_size, const FetchAhead& fetch, bool ahead,
                       const StoreBatch& store, const std::function<bool()>& more) {
    // The parses run on the parser thread under the caller's deadline (the
    // pull's): one running at it stops there and its message is kept
    // unreadable (raw, no text); none starts after it.
    const auto parse_by = mail::wire::html::parse_deadline();
    PipelineEnd end;
    if (uids.empty()) return end;
    batch_size = std::max<std::size_t>(batch_size, 1);

    Queue fetched(kQueuedBatches);
    Queue parsed(kQueuedBatches);
    Budget budget;
    // Written by the reader before it closes its queue; read after the join.
    std::optional<mail::wire::imap::Error> fetch_error;
    bool cut_short = false;
    // Written by the parser before it closes its queue.
    std::optional<mail::wire::imap::Error> parse_error;

    std::thread reader([&] {
        core::rt::set_thread_name("pull-fetch");
        try {
            auto slice = [&](std::size_t at) {
                return std::vector<std::uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                                  uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + batch_size)));
            };
            bool sent = false;  // the batch at `at` was sent with the one before
            for (std::size_t at = 0; at < uids.size(); at += batch_size) {
                if (!budget.wait_for_room()) break;
                if (!sent && more && !more()) {
                    cut_short = true;
                    break;
                }
                auto ask = slice(at);
                std::vector<std::uint32_t> next;
                if (ahead && at + batch_size < uids.size() && (!more || more())) next = slice(at + batch_size);
                auto batch = fetch(ask, next);
                if (!batch) {
                    fetch_error = std::move(batch.error());
                    break;
                }
                sent = !next.empty();
                batch->uids = std::move(ask);
                budget.add(bytes_of(*batch));
                if (!fetched.push(std::move(*batch))) break;
            }
        } catch (...) {
            fetch_error = mail::wire::imap::Error("取邮件时出错", what_of(std::current_exception()));
        }
        fetched.close();
    });

    std::thread parser([&] {
        core::rt::set_thread_name("pull-parse");
        const mail::wire::html::ParseDeadline deadline(parse_by);
        try {
            while (auto batch = fetched.pop()) {
                batch->prepared.clear();
                batch->prepared.reserve(batch->messages.size());
                std::size_t k = 0;
                for (; k < batch->messages.size() && std::chrono::steady_clock::now() < parse_by; ++k)
                    batch->prepared.push_back(prepare(batch->messages[k]));
                if (k < batch->messages.size()) {
                    // The messages not parsed wait for the next round: nothing
                    // from the first of them on is stored or passed.
                    std::uint32_t left = UINT32_MAX;
                    for (std::size_t r = k; r < batch->messages.size(); ++r) left = std::min(left, batch->messages[r].uid);
                    std::erase_if(batch->prepared, [&](const Prepared& p) { return p.message->uid >= left; });
                    std::erase_if(batch->uids, [&](std::uint32_t uid) { return uid >= left; });
                    std::erase_if(batch->refused, [&](const auto& r) { return r.first >= left; });
                    parse_error = mail::wire::imap::Error(fmt::format("这一轮同步到了时限，从 UID {} 起留到下一轮", left)).mark_timed_out();
                    parsed.push(std::move(*batch));
                    fetched.cancel();
                    budget.cancel();
                    break;
                }
                if (!parsed.push(std::move(*batch))) break;
            }
        } catch (...) {
            // Only running out of memory gets here (prepare catches parse
            // failures); the reader is stopped and the store sees the end.
            parse_error = mail::wire::imap::Error("解析邮件时出错", what_of(std::current_exception()));
            fetched.cancel();
            budget.cancel();
        }
        parsed.close();
    });

    // Runs on this thread: storing is the stage that must keep the caller's
    // binding and its one connection.
    try {
        while (auto batch = parsed.pop()) {
            const auto bytes = bytes_of(*batch);
            bool go_on = store(*batch);
            budget.release(bytes);
            if (!go_on) {
                end.stopped = true;
                break;
            }
            ++end.stored;
        }
    } catch (...) {
        fetched.cancel();
        parsed.cancel();
        budget.cancel();
        reader.join();
        parser.join();
        throw;
    }
    fetched.cancel();
    parsed.cancel();
    budget.cancel();
    reader.join();
    parser.join();
    if (!end.stopped) {
        // A parser that failed ended the stream before the reader's end.
        end.fetch_error = parse_error ? std::move(parse_error) : std::move(fetch_error);
        end.cut_short = !end.fetch_error && cut_short;
    }
    return end;
}

// A batch from the answer to its whole UID FETCH; a refused one is asked
// for again one UID at a time.
mail::wire::imap::Result<FetchedBatch> batch_from(mail::wire::imap::Session& session, const std::vector<std::uint32_t>& uids,
                                                  mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>> all) {
    if (all) {
        FetchedBatch out;
        out.messages = std::move(*all);
        return out;
    }
    if (!all.error().refused()) return std::unexpected(all.error());
    FetchedBatch out;
    for (auto uid : uids) {
        auto one = mail::wire::imap::fetch_messages(session, {uid});
        if (!one) {
            if (!one.error().refused()) return std::unexpected(one.error());
            out.refused.emplace_back(uid, one.error().full());
            continue;
        }
        for (auto& m : *one) out.messages.push_back(std::move(m));
    }
    return out;
}

}  // namespace

PipelineEnd run_pipeline(const std::vector<std::uint32_t>& uids, std::size_t batch_size, const FetchBatch& fetch,
                         const StoreBatch& store, const std::function<bool()>& more) {
    return run_stages(uids, batch_size, [&](const auto& ask, const auto&) { return fetch(ask); }, false, store, more);
}

PipelineEnd run_pipeline(const std::vector<std::uint32_t>& uids, std::size_t batch_size, const FetchAhead& fetch,
                         const StoreBatch& store, const std::function<bool()>& more) {
    return run_stages(uids, batch_size, fetch, true, store, more);
}

mail::wire::imap::Result<FetchedBatch> fetch_batch(mail::wire::imap::Session& session, const std::vector<std::uint32_t>& uids) {
    return batch_from(session, uids, mail::wire::imap::fetch_messages(session, uids));
}

mail::wire::imap::Result<FetchedBatch> BatchFetcher::operator()(const std::vector<std::uint32_t>& uids,
                                                                const std::vector<std::uint32_t>& next) {
    std::optional<mail::wire::imap::SentFetch> current;
    std::optional<Answer> all;
    if (ahead_ && ahead_->uids == uids) {
        current = std::exchange(ahead_, std::nullopt);
        all = std::exchange(early_, std::nullopt);
    } else {
        drop();
        auto sent = mail::wire::imap::send_fetch(session_, uids);
        if (!sent) return std::unexpected(sent.error());
        current = std::move(*sent);
    }
    if (!next.empty()) {
        auto sent = mail::wire::imap::send_fetch(session_, next);
        if (!sent) return std::unexpected(sent.error());
        ahead_ = std::move(*sent);
    }
    if (!all) all = mail::wire::imap::fetch_answer(session_, *current);
    if (!*all && all->error().refused() && ahead_ && !early_) {
        // One UID at a time needs the connection to itself.
        early_ = mail::wire::imap::fetch_answer(session_, *ahead_);
        if (!*early_ && !early_->error().refused()) return std::unexpected(early_->error());
    }
    return batch_from(session_, uids, std::move(*all));
}

void BatchFetcher::drop() {
    if (ahead_ && !early_) (void)mail::wire::imap::fetch_answer(session_, *ahead_);
    ahead_.reset();
    early_.reset();
}

}  // namespace tidepost::mail::sync
