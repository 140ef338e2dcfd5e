#pragma once
// The one error type of the Google Calendar connector. The host alone turns
// it into HTTP answers; it carries no text that could hold a token.
#include <exception>

namespace tovren::google {

class GoogleError : public std::exception {
public:
    enum class Kind {
        http,
        notConfigured,
        notConnected,
        offline,
        invalidGrant,
        badAnswer,
        badInput,
        keychain
    };

    explicit GoogleError(Kind kind, int status = 0)
        : kind_(kind), status_(kind == Kind::http ? status : 0) {}
    static GoogleError http(int status) { return GoogleError(Kind::http, status); }

    Kind kind() const { return kind_; }
    // The HTTP status of an `http` error; 0 for every other kind.
    int status() const { return status_; }
    const char* what() const noexcept override;

    friend bool operator==(const GoogleError& a, const GoogleError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    Kind kind_;
    int status_;
};

}  // namespace tovren::google
