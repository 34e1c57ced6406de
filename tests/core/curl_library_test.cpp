// The HTTP client library opened on first use: a missing library is named,
// and calls reach the library with every kind of argument intact.
#include "core/curl_library.hpp"
#include "core/shared_library.hpp"

#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace tidepost;

TEST(CurlLibrary, MissingLibraryIsNamed) {
    auto absent = core::shared_library::Library::open("libtidepost-absent.so.9");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().find("libtidepost-absent.so.9"), std::string::npos) << absent.error();
    // the real one opens, with every function the program calls
    EXPECT_EQ(core::curl_library::problem(), std::nullopt);
}

namespace {
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
}  // namespace

// A request that uses a long, an object pointer, a function pointer and a
// curl_off_t option, and reads a long, a curl_off_t and a string back: a
// body with a NUL byte inside only arrives whole when its 64-bit length
// does.
TEST(CurlLibrary, ForwardsEveryKindOfArgument) {
    httplib::Server server;
    std::string seen_body, seen_header;
    server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_header = req.get_header_value("X-Probe");
        res.set_content("answer:" + std::to_string(req.body.size()), "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string body("ab\0cd-and-more", 14);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    CURL* h = curl_easy_init();
    ASSERT_TRUE(h);
    curl_slist* headers = curl_slist_append(nullptr, "X-Probe: yes");
    std::string answer;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(5)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);

    long status = 0;
    curl_off_t sent = 0;
    char* type = nullptr;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sent, 5);
    ASSERT_TRUE(type);
    EXPECT_STREQ(type, "text/plain");
    EXPECT_EQ(seen_body, body.substr(0, 5));
    EXPECT_EQ(seen_header, "yes");
    EXPECT_EQ(answer, "answer:5");
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    server.stop();
    serving.join();
}
