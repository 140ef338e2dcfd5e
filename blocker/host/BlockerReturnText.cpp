/*
 * Turns a card's content and stage into the words that vary from card to card, without keeping any
 * state; clock times are written by the TimeLabel the caller passes in.
 */
#include "blocker/host/BlockerReturnText.h"

#include <algorithm>
#include <cstdio>

namespace tovren::BlockerReturnText {

// The first match wins, so a rest outranks a task, a task outranks continuous hours, and those
// outrank an end time. Content with both restUntil and taskTitle reads "keeps coming back.".
std::string headline(const BlockerReturnContent& c, bool browser, const TimeLabel& time) {
    if (c.restUntil) return c.itemName + " keeps coming back.";
    if (c.taskTitle) return c.itemName + " is blocked";
    if (c.continuousHours) return c.itemName + " is blocked\nby your hours.";
    if (c.hoursUntil) {
        return c.itemName + (browser ? " is blocked until " : " is blocked\nuntil ") +
               time(*c.hoursUntil);
    }
    return c.itemName + " is blocked";
}

std::string backTitle(const BlockerReturnContent& c) {
    return c.taskTitle ? "Back to " + *c.taskTitle : std::string("Back to Tovren");
}

std::optional<std::string> restLine(const BlockerReturnContent& c, const TimeLabel& time) {
    if (!c.restUntil) return std::nullopt;
    return "Blocking it again at " + time(*c.restUntil) + ".";
}

std::optional<std::string> countdown(BlockerReturnStage stage) {
    if (stage.kind != BlockerReturnStage::Kind::waiting) return std::nullopt;
    char text[32];
    // Padded to two digits and clamped at zero: 7 gives "0:07" and -3 gives "0:00".
    std::snprintf(text, sizeof text, "0:%02ld", std::max(stage.seconds, 0L));
    return std::string(text);
}

std::string passAccessibleLabel(BlockerReturnStage stage) {
    // Outside the waiting stage there are no seconds to announce, so the spoken label equals the
    // visible title.
    if (stage.kind != BlockerReturnStage::Kind::waiting) return passTitle;
    return "Let me in for 5 minutes. Wait " + std::to_string(std::max(stage.seconds, 0L)) +
           " seconds";
}

std::string confirmQuestion(const BlockerReturnContent& c) {
    return "Open " + c.itemName + " for 5 minutes?";
}

std::string openAccessibleLabel(const BlockerReturnContent& c) {
    return "Open " + c.itemName + " for 5 minutes";
}

}  // namespace tovren::BlockerReturnText
