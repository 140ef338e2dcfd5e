#pragma once
// A workspace store over a fresh temporary folder with a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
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
    std::optional<Json> onDisk(const std::string& name = "local.json") const {
        if (!std::filesystem::exists(file(name))) {
            return std::nullopt;
        }
        return json::parse(readText(file(name)));
    }

    std::int64_t revOnDisk(const std::string& name = "local.json") const {
        auto document = onDisk(name);
        return document ? document->value("rev", std::int64_t{-1}) : -1;
    }

    void advance(std::int64_t millis) { clock.advance(std::chrono::milliseconds(millis)); }
    std::int64_t now() const { return toUnixMillis(clock.now()); }

    // Creates a plain task "t1" (or the given id) and answers it.
    Json addTask(const std::string& id = "t1", Json extra = Json::object()) {
        Json body{{"id", id}, {"title", "Task " + id}};
        for (auto& [key, value] : extra.items()) {
            body[key] = value;
        }
        return taskOps.create("local", body);
    }

    // Replaces one task's stored record exactly (bypassing the page rules),
    // the way an agent-side write would leave it.
    void storeTaskRaw(const Json& task) {
        Json document = onDisk().value_or(WorkspaceDocument::emptyWorkspace());
        Json& tasks = document["tasks"];
        bool replaced = false;
        for (Json& existing : tasks) {
            if (existing.value("id", "") == task.value("id", "")) {
                existing = task;
                replaced = true;
            }
        }
        if (!replaced) {
            tasks.push_back(task);
        }
        writeText(file("local.json"), json::pretty(document));
    }

    // Sets members of task "t1"'s "agent" object (`fields`) and of the task
    // itself (`taskFields`), stored raw as above.
    void setAgent(Json fields, Json taskFields = Json::object()) {
        Json task = taskOps.task("local", "t1");
        Json a = task.value("agent", Json::object());
        for (auto& [k, v] : fields.items()) a[k] = v;
        task["agent"] = a;
        for (auto& [k, v] : taskFields.items()) task[k] = v;
        storeTaskRaw(task);
    }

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
