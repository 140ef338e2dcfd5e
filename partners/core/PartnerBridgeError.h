#pragma once
// The four failures the partner bridge answers the page with; the code is
// the reply's error text. Session stores raise `unavailable` too.
#include <stdexcept>
#include <string_view>

namespace tovren {

class PartnerBridgeError : public std::runtime_error {
public:
    enum class Code { invalid, forbidden, unavailable, navigated };

    explicit PartnerBridgeError(Code code);
    Code kind() const { return code_; }
    std::string_view code() const { return codeText(code_); }
    static std::string_view codeText(Code code);

private:
    Code code_;
};

}  // namespace tovren
