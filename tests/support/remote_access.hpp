// A caller's remote access straight onto the gateway stand-in (a live token,
// the given scope, the stand-in's table address), for tests that need the
// server but not the sign-in.
#pragma once

#include "account/remote.hpp"
#include "support/gateway.hpp"

namespace tidepost::testsupport {

account::remote::Remote remote_on(Gateway& gw, account::remote::Scope scope = {});

}  // namespace tidepost::testsupport
