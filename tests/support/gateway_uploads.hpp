// Signed uploads on the gateway stand-in: the workflow "desktop-upload-url"
// hands a signed-in caller a one-time signed address under "/upload/" of the
// stand-in (playing the cloud storage) for the kind and size asked, and the
// PUT to that address stores the bytes only when the signature, the size
// and the signed headers match, as the storage would. A test can make one
// PUT fail; "GET /control/uploads" reports what was stored ({"stored":
// [{"object", "kind", "size"}]}) and "POST /control/uploads" {"fail": status}
// makes the next PUT answer that status, for tests that run the stand-in as
// a program.
// The storage is served on the gateway's own address unless
// `serve_over_https` moves it to a host of its own over HTTPS, as the
// program asks of an upload address.
#pragma once

#include "support/gateway.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class Uploads {
public:
    // `accepts` says whether an access token is a live sign-in.
    Uploads(Gateway& gateway, std::function<bool(const std::string& token)> accepts);
    ~Uploads();

    struct Stored {
        std::string object;
        std::string kind;
        std::string bytes;
    };
    std::vector<Stored> stored() const;
    // The PUT after the next `after` stored ones answers `status` (once).
    void fail_one(std::size_t after, int status = 503);
    // The storage origin the addresses begin with.
    std::string origin() const;
    // Serves the storage from now on over HTTPS on a loopback host of its
    // own ("https://localhost:{port}", a certificate of the tests' CA); the
    // gateway's own address refuses PUTs from then on.
    void serve_over_https();

    struct State;

private:
    // The signed PUT, on the gateway's address (`secure` false) or the
    // storage's own HTTPS host.
    static Gateway::RouteHandler put_handler(std::weak_ptr<State> weak, bool secure);
    std::shared_ptr<State> state_;
    std::unique_ptr<Gateway> storage_;  // once served over HTTPS
};

}  // namespace tidepost::testsupport
