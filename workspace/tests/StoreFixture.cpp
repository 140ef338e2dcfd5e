/*
 * Seeds and inspects the workspace file behind the store tests. Plain tasks are created through
 * the store's operations, while raw records are merged into the JSON on disk and written straight
 * back. setAgent joins the two: it reads "t1" through the store, changes members and stores the
 * result raw.
 */
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {

std::optional<Json> StoreFixture::onDisk(const std::string& name) const {
    if (!std::filesystem::exists(file(name))) {
        return std::nullopt;
    }
    return json::parse(readText(file(name)));
}

std::int64_t StoreFixture::revOnDisk(const std::string& name) const {
    auto document = onDisk(name);
    // -1 stands for a missing or unparseable file as well as for a document without "rev".
    return document ? document->value("rev", std::int64_t{-1}) : -1;
}

Json StoreFixture::addTask(const std::string& id) { return addTask(id, Json::object()); }

Json StoreFixture::addTask(const std::string& id, const Json& extra) {
    Json body{{"id", id}, {"title", "Task " + id}};
    for (auto& [key, value] : extra.items()) {
        body[key] = value;
    }
    return taskOps.create("local", body);
}

void StoreFixture::storeTaskRaw(const Json& task) {
    // Only the tasks change; an existing document keeps its "rev", so a raw write does not show up
    // in revOnDisk.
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

void StoreFixture::setAgent(const Json& fields) { setAgent(fields, Json::object()); }

void StoreFixture::setAgent(const Json& fields, const Json& taskFields) {
    Json task = taskOps.task("local", "t1");
    Json a = task.value("agent", Json::object());
    // Members not named in `fields` stay as they were.
    for (auto& [k, v] : fields.items()) a[k] = v;
    task["agent"] = a;
    for (auto& [k, v] : taskFields.items()) task[k] = v;
    storeTaskRaw(task);
}

}  // namespace tovren::storetest
