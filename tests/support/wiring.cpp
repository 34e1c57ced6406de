// Every test program runs with the program's own wiring, installed before
// the first test as start-up installs it: the subsystems' handlers, the
// router's guards and owner key, and the steps the account's resets ask of
// the mail subsystem. Tests that replace a piece install their own over it.
#include "api/route.hpp"

namespace {

[[maybe_unused]] const bool kWired = [] {
    tidepost::api::ensure_installed();
    return true;
}();

}  // namespace
