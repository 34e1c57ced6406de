// The poppler-cpp reader. poppler reports its errors through one global
// callback, so calls are taken one at a time and the last message is the
// error's description. `pages()` and page access are never touched on a
// locked document: poppler-cpp crashes there.
#include "attachments/read/pdf.hpp"

#include "core/util.hpp"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

namespace tidepost::attachments::read {

namespace {

std::mutex g_poppler;
std::string g_last_error;

void on_error(const std::string& message, void*) { g_last_error = message; }

constexpr std::size_t kMaxPdfPasswordBytes = 127;

struct Session {
    std::lock_guard<std::mutex> lock{g_poppler};
    Session() {
        g_last_error.clear();
        poppler::set_debug_error_function(on_error, nullptr);
    }
    std::string description() const { return g_last_error.empty() ? "the document cannot be loaded" : g_last_error; }
};

// The password as PDF security handlers read it: its first 127 bytes
// (AES-256 documents take no more; older ones take 32). A longer one
// would reach the library uncut, which does not survive it.
std::string pdf_password(const std::string& password) {
    return std::string(core::util::utf8_prefix(password, kMaxPdfPasswordBytes));
}

std::unique_ptr<poppler::document> load(std::string_view bytes, const std::string& password) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    const auto pw = pdf_password(password);
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), pw, pw));
}

// Every page's text in order, a form feed after each, until the cap.
Outcome render(poppler::document& doc) {
    Sink out;
    const int pages = doc.pages();
    for (int i = 0; i < pages && !out.full(); ++i) {
        std::unique_ptr<poppler::page> page(doc.create_page(i));
        if (!page) continue;
        auto bytes = page->text().to_utf8();
        out.append(core::util::utf8_lossy(std::string_view(bytes.data(), bytes.size())));
        out.append('\f');
    }
    return out.take();
}

}  // namespace

Failure pdf_failure(std::string_view description) {
    if (core::util::ascii_lower(description).find("password") != std::string::npos) return password_required();
    return failed(fmt::format("PDF 解析失败：{}", core::util::utf8_lossy(description)));
}

Outcome pdf_text(std::string_view bytes, const std::optional<std::string>& password) {
    Session s;
    auto doc = load(bytes, password.value_or(""));
    if (!doc) return std::unexpected(pdf_failure(s.description()));
    if (doc->is_locked()) {
        const std::string pw = pdf_password(password.value_or(""));
        if (doc->unlock(pw, pw)) return std::unexpected(password_required());
    }
    return render(*doc);
}

std::optional<std::size_t> pdf_page_count(std::string_view bytes) {
    Session s;
    auto doc = load(bytes, "");
    if (!doc || doc->is_locked()) return std::nullopt;
    int n = doc->pages();
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

Trial pdf_try_passwords(std::string_view bytes, const std::vector<std::string>& passwords) {
    if (passwords.empty()) return {std::unexpected(password_required()), std::nullopt};
    Session s;
    auto doc = load(bytes, passwords.front());
    if (!doc) {
        auto f = pdf_failure(s.description());
        if (f.kind == Failure::Kind::PasswordRequired) return {std::unexpected(f), std::nullopt};
        return {std::unexpected(f), 0};
    }
    for (std::size_t i = 0; i < passwords.size(); ++i) {
        // a locked document stays loaded; each password is one unlock
        if (doc->is_locked() && doc->unlock(pdf_password(passwords[i]), pdf_password(passwords[i]))) continue;
        return {render(*doc), i};
    }
    return {std::unexpected(password_required()), std::nullopt};
}

}  // namespace tidepost::attachments::read
