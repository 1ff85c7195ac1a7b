/*
 * Turns a storage error into a finished HTTP response by switching on its kind, so an endpoint can
 * return the result as it stands.
 */
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers {

http::Response space_error_response(common::SpaceError error) {
    using Kind = common::SpaceError::Kind;
    http::Response response;
    // Without a default label, a kind not listed here would keep the status of a fresh Response.
    switch (error.kind()) {
        case Kind::NotFound:
            response.status = 404;
            response.body = "404 page not found\n";
            // Returns early so that the error's message does not replace the fixed body.
            return response;
        case Kind::PathOutsideRoot:
        case Kind::ReadOnly:
            response.status = 403;
            break;
        case Kind::Unauthorized:
            response.status = 401;
            break;
        case Kind::ReconcileIneligible:
            response.status = 409;
            break;
        case Kind::WriteError:
        case Kind::Io:
        case Kind::PreconditionFailed:
            response.status = 500;
            break;
    }
    response.body = error.message();
    return response;
}

}  // namespace tw::server::handlers
