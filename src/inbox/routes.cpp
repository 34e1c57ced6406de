/*
 * Ties each handler name to a small adapter that unpacks the router's call into what the inbox
 * function takes. The list, the export and read-all get the whole request, whereas the detail and
 * open-mail handlers get the call's first argument as their id.
 */
#include "inbox/routes.hpp"

#include "api/route.hpp"
#include "inbox/detail.hpp"
#include "inbox/export_csv.hpp"
#include "inbox/list.hpp"
#include "inbox/open_mail.hpp"
#include "inbox/read_all.hpp"

namespace tidepost::inbox::routes {

void install() {
    api::set_handler("inbox::list::get", [](api::Call& c) { return list::get(c.state, c.req); });
    api::set_handler("inbox::detail::get", [](api::Call& c) { return detail::get(c.state, c.arg(0), c.req.lang); });
    api::set_handler("inbox::export_csv::get", [](api::Call& c) { return export_csv::get(c.state, c.req); });
    api::set_handler("inbox::read_all::post", [](api::Call& c) { return read_all::post(c.state, c.req); });
    api::set_handler("inbox::open_mail::get", [](api::Call& c) { return open_mail::get(c.state, c.arg(0)); });
}

}  // namespace tidepost::inbox::routes
