// Generated mail of the kinds an inbox holds, for benchmarks: plain text,
// HTML with a text alternative, multipart with attachments, and GBK-encoded
// Chinese mail. Each message is distinct (its number goes into the
// Message-ID) and uses CR LF line ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tidepost::testsupport::corpus {

std::string plain_message(int n);
std::string html_message(int n);
// A PDF of `pdf_kib` and a JPEG of `jpeg_kib` KiB of random bytes, base64.
std::string attachments_message(int n, std::size_t pdf_kib = 300, std::size_t jpeg_kib = 120);
std::string gbk_message(int n);

// `count` messages in an inbox-like mix: 3 in 10 plain, 4 in 10 HTML, 1 in 10
// with attachments of the given sizes, 2 in 10 GBK.
std::vector<std::string> inbox(std::size_t count, std::size_t pdf_kib = 300, std::size_t jpeg_kib = 120);

}  // namespace tidepost::testsupport::corpus
