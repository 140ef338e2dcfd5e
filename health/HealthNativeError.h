#pragma once
// The errors of the native health service. Every failure of a vendor
// operation that the service knows by name is one of these; anything else
// (a JSON parse failure, a transport error of another layer) is reported like
// an auth-service failure.
#include <stdexcept>
#include <string>

namespace tovren {

class HealthNativeError : public std::runtime_error {
public:
    enum class Code {
        keychain,       // the token store failed
        stale,          // the vendor's generation moved on, or it is blocked
        authService,    // no auth service, no answer, or a status other than 200
        invalidGrant,   // the auth service refused the refresh token or code
        badAnswer,      // a redirect, an unusable answer or address
        scopesMissing,  // required access was not granted
        busy,           // the loopback redirect port could not be opened
        memberLimit,    // the vendor's member limit is reached
    };

    explicit HealthNativeError(Code code);
    Code code() const { return code_; }

    // The code's name as the service's log lines write it.
    static const char* name(Code code);

private:
    Code code_;
};

// A stored token record that is not valid token JSON.
class HealthTokensDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tokens that cannot be written as JSON (a non-finite time).
class HealthTokensEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovren
