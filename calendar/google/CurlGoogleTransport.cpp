/*
 * Sends the connector's Google requests through the shared HTTP client and translates the outcome
 * into the connector's own types. Each request is moved field by field into the client's form,
 * with a fixed body cap and redirects off. Every finished exchange ends in one completion, holding
 * either a response or an exception.
 */
#include "calendar/google/CurlGoogleTransport.h"

#include "calendar/google/GoogleError.h"
#include "support/HttpClient.h"

namespace tovren::google {

CurlGoogleTransport::CurlGoogleTransport() : client_(std::make_unique<HttpClient>()) {}
// Defined here because HttpClient is only declared in the header, and unique_ptr needs the
// complete type to delete it.
CurlGoogleTransport::~CurlGoogleTransport() = default;

void CurlGoogleTransport::send(GoogleRequest request,
                               std::function<void(GoogleTransportResult)> completion) {
    HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(request.url);
    http.headers = std::move(request.headers);
    http.body = std::move(request.body);
    http.timeout = request.timeout;
    http.followRedirects = false;
    http.maxBodyBytes = maxBodyBytes;
    client_->send(std::move(http), [completion = std::move(completion)](HttpResult result) {
        GoogleTransportResult out;
        // Any HTTP status counts as a response, 401 and 500 included; judging it is left to the
        // caller.
        if (result.response) {
            out.response =
                GoogleResponse{result.response->status, std::move(result.response->headers),
                               std::move(result.response->body)};
            return completion(std::move(out));
        }
        // A result with neither response nor error is handled as a default HttpError, so the
        // completion still runs.
        const HttpError error = result.error.value_or(HttpError{});
        switch (error.kind) {
            case HttpError::Kind::timedOut:
            case HttpError::Kind::cannotConnect:
            case HttpError::Kind::connectionLost:
                out.error = std::make_exception_ptr(GoogleError(GoogleError::Kind::offline));
                break;
            case HttpError::Kind::tooLarge:
                out.error = std::make_exception_ptr(GoogleError(GoogleError::Kind::badAnswer));
                break;
            case HttpError::Kind::cancelled:
                // Cancellation keeps its own mark because the service retries other transport
                // failures but passes this one straight on.
                out.error = std::make_exception_ptr(GoogleTransportError(true, error.message));
                break;
            default:
                out.error = std::make_exception_ptr(GoogleTransportError(false, error.message));
        }
        completion(std::move(out));
    });
}

}  // namespace tovren::google
