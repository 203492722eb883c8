// arkhttp_publish - the HTTP agent's module that runs a publishing request
// (PUT, DELETE, MOVE, COPY) once its protected area has admitted it.
//
// The thread's `update_allowed` is set by the access check of this very
// request (Check-If-Protected clears it first), so an area that allows
// publishing never lends that right to a later request of the connection.
#include "http/arkhttp.h"
#include "http/arkhttp_modules.h"
#include "http/arkhttpl_publish.h"
#include "kel/kelfile.h"

// Raises Forbidden-Event (403) when the request's area does not allow
// publishing, Error-Event (the status set) when the operation failed; on
// success the dialog writes the header of the status set.
void update_resource_from_request(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!context->update_allowed) {
        raise_exception_event(forbidden_event);
        return;
    }
    int result = update_resource(&context->request);
    // What the server itself changed is seen by the very next request.
    forget_examined_paths();
    if (result != 0) raise_exception_event(error_event);
}
