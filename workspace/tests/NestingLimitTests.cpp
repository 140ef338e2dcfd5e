// Bodies that would nest deeper than the JSON reader accepts once stored are
// refused before anything is written, so every stored file reads back.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

namespace fs = std::filesystem;

// Arrays nested `depth` levels deep.
Json nested(std::size_t depth) {
    Json value = Json::array();
    for (std::size_t level = 1; level < depth; ++level) {
        value = Json::array({std::move(value)});
    }
    return value;
}

class NestingLimit : public StoreFixture {};

TEST_F(NestingLimit, EveryStoredBodyReadsBackAtTheLimitAndIsRefusedPastIt) {
    struct Case {
        const char* name;
        const char* file;
        // Stores a body that holds `deep` somewhere inside.
        std::function<void(LocalWorkspaceStore&, const Json& deep)> write;
        // Reads the stored value back from a fresh store over the same folder.
        std::function<Json(LocalWorkspaceStore&)> reread;
    };
    std::string recapId;
    const Case cases[] = {
        {"whole workspace", "local.json",
         [](LocalWorkspaceStore& s, const Json& deep) {
             Json body = WorkspaceDocument::emptyWorkspace();
             body["prefs"] = Json{{"deep", deep}};
             WorkspaceDocument(s).putWorkspace(
                 "local", WorkspaceDocument::checkedWorkspaceBody(body).body, false, std::nullopt);
         },
         [](LocalWorkspaceStore& s) { return s.workspace("local")["prefs"]["deep"]; }},
        {"new task", "local.json",
         [](LocalWorkspaceStore& s, const Json& deep) {
             TaskOperations(s).create("local",
                                      Json{{"id", "t2"}, {"title", "Deep"}, {"extra", deep}});
         },
         [](LocalWorkspaceStore& s) { return TaskOperations(s).task("local", "t2")["extra"]; }},
        {"task patch", "local.json",
         [](LocalWorkspaceStore& s, const Json& deep) {
             TaskOperations(s).update("local", "t1", Json{{"extra", deep}});
         },
         [](LocalWorkspaceStore& s) { return TaskOperations(s).task("local", "t1")["extra"]; }},
        {"recap", "recaps.json",
         [&recapId](LocalWorkspaceStore& s, const Json& deep) {
             recapId = Recaps(s)
                           .create("owner", Json{{"title", "Day"}, {"body", "b"}, {"extra", deep}})
                           .at("id")
                           .get<std::string>();
         },
         [&recapId](LocalWorkspaceStore& s) { return Recaps(s).recap(recapId)["extra"]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.wipe();
        addTask("t1");
        // The deepest body accepted lies just under the limit, less the
        // levels the document itself adds around it.
        std::size_t depth = json::maxNestingDepth;
        while (depth > json::maxNestingDepth - 8 &&
               storeError([&] { c.write(store, nested(depth)); })) {
            --depth;
        }
        ASSERT_GT(depth, json::maxNestingDepth - 8) << "no deep body was accepted";
        const std::string stored = readText(file(c.file));
        ASSERT_TRUE(json::parse(stored).has_value());

        // A store that has never seen the file (a restart) reads it all back.
        LocalWorkspaceStore fresh(folder.path(), clock);
        EXPECT_EQ(json::nestingDepth(c.reread(fresh)), depth);
        // The whole-workspace body holds no task; the others kept "t1".
        const std::size_t tasks = c.name == std::string("whole workspace") ? 0u
                                  : c.name == std::string("new task")      ? 2u
                                                                           : 1u;
        EXPECT_EQ(fresh.tasks("local").size(), tasks);

        // One level more is refused by name and writes nothing.
        EXPECT_STORE_ERROR(c.write(store, nested(depth + 1)), bodyTooDeep);
        EXPECT_EQ(readText(file(c.file)), stored);
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".quarantine-"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tovren::storetest
