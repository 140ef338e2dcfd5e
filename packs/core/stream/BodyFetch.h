#pragma once
// Downloads one small body (the catalogue, a build's JSON file) up to a byte
// limit, with the same watchdog and one-redirect rule as segment fetches.
// It starts when made and finishes exactly once. Session queue only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "packs/core/stream/PackSession.h"
#include "packs/core/stream/PackStreamConfig.h"

namespace tovren {

class CancelHandle;

class BodyFetch final : public RoutedTask, public std::enable_shared_from_this<BodyFetch> {
public:
    struct Result {
        std::optional<int> status;            // absent: no HTTP answer, or refused after a 200
        std::optional<std::string> body;      // a 200 that completed within the limit
        std::optional<std::string> finalURL;  // the followed redirect's target
    };
    using Finish = std::function<void(const Result&)>;

    static std::shared_ptr<BodyFetch> start(const std::string& url, std::int64_t limit,
                                            bool followsOneRedirect, bool allowLoopbackHTTP,
                                            Deadlines deadlines, PackSession& session,
                                            Finish finish);

    // Stops the fetch by its own rules; it finishes without a body.
    void cancel();
    bool refused() const { return refused_; }
    bool finished() const { return finished_; }

    bool receive(const FetchResponse& response) override;
    void receive(std::string_view data) override;
    std::optional<FetchRequest> redirect(const FetchRequest& proposed) override;
    void complete(const std::optional<std::string>& error) override;

    BodyFetch(std::string url, std::int64_t limit, bool followsOneRedirect, bool allowLoopbackHTTP,
              Deadlines deadlines, PackSession& session, Finish finish);

private:
    void arm(double seconds);

    std::string url_;
    Finish finish_;
    std::int64_t limit_;
    bool followsOneRedirect_;
    bool allowLoopbackHTTP_;
    Deadlines deadlines_;
    PackSession& session_;
    std::shared_ptr<FetchTask> task_;
    Result result_;
    std::string body_;
    bool refused_ = false;
    int redirects_ = 0;
    bool finished_ = false;
    std::shared_ptr<CancelHandle> timer_;
};

}  // namespace tovren
