#pragma once
// A workspace store over a fresh temporary folder with a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "workspace/AgentStatus.h"
#include "workspace/LaunchPlans.h"
#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/MailTaskOperations.h"
#include "workspace/Objectives.h"
#include "workspace/OpenReservations.h"
#include "workspace/Recaps.h"
#include "workspace/StoreAnswers.h"
#include "workspace/TaskComments.h"
#include "workspace/TaskOperations.h"
#include "workspace/ThreadMirror.h"
#include "workspace/WorkspaceDocument.h"
#include "support/Clock.h"
#include "support/Json.h"
#include "testkit/TempFolder.h"

namespace tovren::storetest {

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t startMillis = 1'700'000'000'000;
inline constexpr std::int64_t dayMillis = 86'400'000;

using testkit::TempFolder;

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// The case of the LocalStoreError that `action` throws, or nullopt.
inline std::optional<LocalStoreError> storeError(const std::function<void()>& action) {
    try {
        action();
    } catch (const LocalStoreError& error) {
        return error;
    }
    return std::nullopt;
}

#define EXPECT_STORE_ERROR(statement, expectedCase)                                                \
    do {                                                                                           \
        auto caught_ = ::tovren::storetest::storeError([&] { statement; });                        \
        ASSERT_TRUE(caught_.has_value()) << "no LocalStoreError from " #statement;                 \
        EXPECT_EQ(::tovren::LocalStoreError::name(caught_->errorCase()),                           \
                  ::tovren::LocalStoreError::name(::tovren::LocalStoreError::Case::expectedCase)); \
    } while (0)

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture() : clock(fromUnixMillis(startMillis)), store(folder.path(), clock) {}

    std::filesystem::path file(const std::string& name) const { return folder.path() / name; }

    // The document as it is on disk (parsed), nullopt when missing/invalid.
    std::optional<Json> onDisk(const std::string& name = "local.json") const;

    std::int64_t revOnDisk(const std::string& name = "local.json") const;

    void advance(std::int64_t millis) { clock.advance(std::chrono::milliseconds(millis)); }
    std::int64_t now() const { return toUnixMillis(clock.now()); }

    // Creates a plain task "t1" (or the given id), with the members of
    // `extra` added, and answers it.
    Json addTask(const std::string& id = "t1");
    Json addTask(const std::string& id, const Json& extra);

    // Replaces one task's stored record exactly (bypassing the page rules),
    // the way an agent-side write would leave it.
    void storeTaskRaw(const Json& task);

    // Sets members of task "t1"'s "agent" object (`fields`) and of the task
    // itself (`taskFields`), stored raw as above.
    void setAgent(const Json& fields);
    void setAgent(const Json& fields, const Json& taskFields);

    // How an agent-side operation ended: "ok", the reason of a launch
    // conflict or of a refused reservation, else the failure's case name.
    std::string outcome(const std::function<void()>& action) {
        auto error = storeError(action);
        if (!error) return "ok";
        if (error->errorCase() == LocalStoreError::Case::launchConflict ||
            error->errorCase() == LocalStoreError::Case::invalidOpen) {
            return error->reason();
        }
        return LocalStoreError::name(error->errorCase());
    }

    TempFolder folder;
    FakeClock clock;
    LocalWorkspaceStore store;
    // The operations over `store` (qualified: some fixtures share their names).
    tovren::TaskOperations taskOps{store};
    tovren::MailTaskOperations mailOps{store};
    tovren::TaskComments commentOps{store};
    tovren::Objectives objectiveOps{store};
    tovren::Recaps recapOps{store};
    tovren::ThreadMirror threadOps{store};
    tovren::LaunchPlans launchOps{store};
    tovren::OpenReservations openOps{store};
    tovren::AgentStatus statusOps{store};
    tovren::WorkspaceDocument documentOps{store};
};

}  // namespace tovren::storetest
