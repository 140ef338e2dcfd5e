// The next day of a recurring series and the occurrence completion adds.
#include "workspace/TaskRecurrence.h"

#include <nlohmann/json.hpp>
#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

// Checks nextRecurrenceDay on bare task objects, without a store. It answers nullopt when the day
// is missing or not a real, zero-padded date, or when the rule is missing or unknown; odd weekday
// lists and anchors still give a day.
TEST(NextRecurrenceDay, AcrossMonthEndsYearEndsAndLeapYears) {
    struct Case {
        const char* label;
        Json task;
        std::optional<std::string> next;
    };
    auto task = [](const char* day, const char* rule, Json extra = Json::object()) {
        Json t{{"dayISO", day}, {"recurrence", rule}};
        for (auto& [k, v] : extra.items()) {
            t[k] = v;
        }
        return t;
    };
    // Weekdays count from Sunday as 0, so {0} from Saturday 2024-03-09 gives the 10th. The search
    // starts after the task's own day, so Monday with {1} lands a week later, as does a list with
    // no usable weekday. Monthly aims at the anchor day, or the task's own day without one, and
    // clamps it to the month: anchor 31 gives 2024-02-29 in February but March 31 after it. An
    // anchor of 15.9 is cut to 15, and 0 is raised to 1.
    const std::vector<Case> cases = {
        {"daily into a leap day", task("2024-02-28", "daily"), "2024-02-29"},
        {"daily after a leap day", task("2024-02-29", "daily"), "2024-03-01"},
        {"daily in a common year", task("2023-02-28", "daily"), "2023-03-01"},
        {"daily across the year", task("2023-12-31", "daily"), "2024-01-01"},
        {"weekdays from Friday", task("2024-03-01", "weekdays"), "2024-03-04"},
        {"weekdays from Saturday", task("2024-03-02", "weekdays"), "2024-03-04"},
        {"weekdays from Sunday", task("2024-03-03", "weekdays"), "2024-03-04"},
        {"weekdays midweek", task("2024-03-05", "weekdays"), "2024-03-06"},
        {"weekly Monday to Wednesday", task("2024-03-04", "weekly", {{"recurrenceDays", {1, 3}}}),
         "2024-03-06"},
        {"weekly same weekday only", task("2024-03-04", "weekly", {{"recurrenceDays", {1}}}),
         "2024-03-11"},
        {"weekly Saturday to Sunday", task("2024-03-09", "weekly", {{"recurrenceDays", {0}}}),
         "2024-03-10"},
        {"weekly no such weekday", task("2024-03-04", "weekly", {{"recurrenceDays", {9}}}),
         "2024-03-11"},
        {"weekly empty days", task("2024-03-04", "weekly", {{"recurrenceDays", Json::array()}}),
         "2024-03-11"},
        {"weekly no days", task("2024-03-04", "weekly"), "2024-03-11"},
        {"weekly days not integers", task("2024-03-04", "weekly", {{"recurrenceDays", {"3"}}}),
         "2024-03-11"},
        {"weekly across the year", task("2024-12-30", "weekly", {{"recurrenceDays", {3}}}),
         "2025-01-01"},
        {"monthly clamps to a leap February", task("2024-01-31", "monthly"), "2024-02-29"},
        {"monthly clamps to a common February", task("2023-01-31", "monthly"), "2023-02-28"},
        {"monthly anchor returns in a long month",
         task("2024-02-29", "monthly", {{"recurrenceAnchorDay", 31}}), "2024-03-31"},
        {"monthly anchor 30 in February",
         task("2024-01-30", "monthly", {{"recurrenceAnchorDay", 30}}), "2024-02-29"},
        {"monthly fractional anchor",
         task("2024-01-10", "monthly", {{"recurrenceAnchorDay", 15.9}}), "2024-02-15"},
        {"monthly across the year", task("2024-12-15", "monthly"), "2025-01-15"},
        {"monthly to April from March 31", task("2024-03-31", "monthly"), "2024-04-30"},
        {"monthly anchor below one", task("2024-03-05", "monthly", {{"recurrenceAnchorDay", 0}}),
         "2024-04-01"},
        {"unknown rule", task("2024-03-04", "yearly"), std::nullopt},
        {"not a day", task("2024-02-30", "daily"), std::nullopt},
        {"loose day text", task("2024-3-4", "daily"), std::nullopt},
        {"no day", Json{{"recurrence", "daily"}}, std::nullopt},
        {"no rule", Json{{"dayISO", "2024-03-04"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextRecurrenceDay(c.task), c.next) << c.label;
    }
}

// The first value is the fixture's start time, and its result is the id suffix expected in the
// completion test below. Digits run from 0 to 9 and then through lower-case letters, so 35 is "z".
TEST(NextRecurrenceDay, Base36Suffix) {
    EXPECT_EQ(base36(1'700'000'000'000), "loyw3v28");
    EXPECT_EQ(base36(0), "0");
    EXPECT_EQ(base36(35), "z");
}

class Recurrence : public StoreFixture {
protected:
    // Creates the task through taskOps, with `extra` applied last so that it can replace the
    // defaults.
    Json daily(const std::string& id, const std::string& day, Json extra = Json::object()) {
        Json t{{"id", id}, {"title", "Stretch"}, {"dayISO", day}, {"recurrence", "daily"}};
        for (auto& [k, v] : extra.items()) {
            t[k] = v;
        }
        return taskOps.create("local", t);
    }
};

// Completing a recurring task appends a copy on the next day, reopened and without what belonged
// to the finished occurrence, such as the actual minutes and agent sessions. Other members, such
// as notes and the anchor day, carry over.
TEST_F(Recurrence, CompletingAddsTheNextOpenOccurrence) {
    daily("s", "2024-02-28",
          Json{{"actualMin", 20},
               {"scheduledStart", "x"},
               {"agentSessions", Json::array()},
               {"notes", "keep"},
               {"recurrenceAnchorDay", 3},
               {"agentDismissed", Json::array({"a"})}});
    // The update answers the completed task, not the added one, so the new occurrence has to be
    // read from the task list.
    Json done = taskOps.update("local", "s", Json{{"done", true}});
    EXPECT_EQ(done["id"], "s");
    EXPECT_EQ(done["done"], true);

    Json tasks = store.tasks("local");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["done"], true);
    const Json& next = tasks[1];
    // The id joins "s" and the clock time in base 36, here 1,700,000,000,000.
    EXPECT_EQ(next["id"], "s-loyw3v28");
    EXPECT_EQ(next["dayISO"], "2024-02-29");
    EXPECT_EQ(next["done"], false);
    EXPECT_EQ(next["seriesId"], "s");
    EXPECT_EQ(next["notes"], "keep");
    EXPECT_EQ(next["recurrenceAnchorDay"], 3);
    for (const char* gone : {"actualMin", "scheduledStart", "agentSessions", "agentDismissed"}) {
        EXPECT_FALSE(next.contains(gone)) << gone;
    }

    // The series keeps the id of its first task.
    advance(1000);
    // This completes the copy itself: its day 2024-02-29 leads to 2024-03-01, and its seriesId "s"
    // is passed on instead of its own id.
    Json later = taskOps.update("local", "s-loyw3v28", Json{{"done", true}});
    tasks = store.tasks("local");
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[2]["seriesId"], "s");
    EXPECT_EQ(tasks[2]["dayISO"], "2024-03-01");
    // One create and two updates make three revisions, so each added occurrence is stored in the
    // same write as the completion that caused it.
    EXPECT_EQ(revOnDisk(), 3);
}

TEST_F(Recurrence, ALaterOpenOccurrenceWithTheSameTitleStopsANewOne) {
    struct Case {
        const char* label;
        Json other;
        bool added;
    };
    // Only a task that is open, has the same title and lies after the completed day stops the
    // addition; each other row breaks one of these conditions. A task on the completed day,
    // 2024-03-04, does not count as later.
    const std::vector<Case> cases = {
        {"later and open", Json{{"dayISO", "2024-03-05"}, {"done", false}}, false},
        {"later but done", Json{{"dayISO", "2024-03-05"}, {"done", true}}, true},
        {"same day", Json{{"dayISO", "2024-03-04"}}, true},
        {"earlier", Json{{"dayISO", "2024-03-01"}}, true},
        {"no day", Json::object(), true},
        {"later with another title", Json{{"dayISO", "2024-03-09"}, {"title", "Other"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row reuses the ids "s" and "o", so the store is emptied first.
        store.wipe();
        daily("s", "2024-03-04");
        Json other{{"id", "o"}, {"title", "Stretch"}};
        for (auto& [k, v] : c.other.items()) {
            other[k] = v;
        }
        taskOps.create("local", other);
        taskOps.update("local", "s", Json{{"done", true}});
        // Three tasks are the completed one, the other one and the new occurrence; two mean that
        // nothing was added.
        EXPECT_EQ(store.tasks("local").size(), c.added ? 3u : 2u);
    }
}

TEST_F(Recurrence, OnlyCompletingAnOngoingSeriesAddsAnOccurrence) {
    struct Case {
        const char* label;
        Json task;
        Json patch;
    };
    // An occurrence is added only when the patch itself sets done to the boolean true. The text
    // "true" does not count, nor does a patch of another member on a task that is already done.
    // The last two rows have no next day to compute, and their updates still go through without an
    // error.
    const std::vector<Case> cases = {
        {"series ended", Json{{"recurrence", "daily"}, {"seriesEnded", true}},
         Json{{"done", true}}},
        {"no recurrence", Json{{"recurrence", "none"}}, Json{{"done", true}}},
        {"marked not done", Json{{"recurrence", "daily"}}, Json{{"done", false}}},
        {"done given as text", Json{{"recurrence", "daily"}}, Json{{"done", "true"}}},
        {"no done in the patch", Json{{"recurrence", "daily"}, {"done", true}},
         Json{{"plannedMin", 10}}},
        {"day not parseable", Json{{"recurrence", "daily"}, {"dayISO", "tomorrow"}},
         Json{{"done", true}}},
        {"unknown rule", Json{{"recurrence", "hourly"}}, Json{{"done", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.wipe();
        Json t{{"id", "s"}, {"title", "Stretch"}, {"dayISO", "2024-03-04"}};
        // Applied over the defaults, so the row with "tomorrow" replaces the valid day.
        for (auto& [k, v] : c.task.items()) {
            t[k] = v;
        }
        taskOps.create("local", t);
        taskOps.update("local", "s", c.patch);
        EXPECT_EQ(store.tasks("local").size(), 1u);
    }
}

}  // namespace
}  // namespace tovren::storetest
