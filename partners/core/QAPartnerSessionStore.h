#pragma once
// The session store of test runs without a keychain: the text lives only in
// memory, for this run. Never fails.
#include "partners/core/PartnerSessionStore.h"

namespace tovren {

class QAPartnerSessionStore final : public PartnerSessionStore {
public:
    std::optional<std::string> get() override { return value_; }
    void set(const std::string& value) override { value_ = value; }
    void remove() override { value_.reset(); }

private:
    std::optional<std::string> value_;
};

}  // namespace tovren
