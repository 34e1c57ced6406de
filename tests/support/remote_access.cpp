/*
 * Builds a Remote from a freshly issued gateway token, the caller's scope and a new database
 * client on the gateway's tables.
 */
#include "support/remote_access.hpp"

#include "server/serverdb.hpp"

#include <memory>
#include <utility>

namespace tidepost::testsupport {

account::remote::Remote remote_on(Gateway& gw, account::remote::Scope scope) {
    account::remote::Remote remote;
    remote.token = gw.issue_token();
    remote.scope = std::move(scope);
    remote.db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
    return remote;
}

}  // namespace tidepost::testsupport
