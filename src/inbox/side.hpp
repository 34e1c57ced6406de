// One read of a request run on a scoped side thread while the handler's own
// thread does another: started at once, always joined before the handler
// goes on (also when it returns early), and a thread that threw becomes the
// 500 answer "{label}崩溃了" instead of taking the program down.
#pragma once

#include "api/http.hpp"

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tidepost::inbox {

template <class T>
class Side {
public:
    template <class F>
    explicit Side(F&& work)
        : thread_([this, work = std::forward<F>(work)]() mutable {
              try {
                  out_.emplace(work());
              } catch (...) {
                  out_.reset();
              }
          }) {}
    ~Side() {
        if (thread_.joinable()) thread_.join();
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // The thread's own result, or 500 "{label}崩溃了" when it threw.
    std::expected<T, api::http::ApiError> join(std::string_view label) {
        if (thread_.joinable()) thread_.join();
        if (!out_) return std::unexpected(api::http::ApiError(500, std::string(label) + "崩溃了"));
        return std::move(*out_);
    }

private:
    std::optional<std::expected<T, api::http::ApiError>> out_;
    std::thread thread_;  // last: starts once the slot exists
};

// Joins `side` under `label`.
template <class T>
std::expected<T, api::http::ApiError> joined(Side<T>& side, std::string_view label) {
    return side.join(label);
}

}  // namespace tidepost::inbox
