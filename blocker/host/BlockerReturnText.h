#pragma once
// The texts of the return card, from its content and stage.
#include <functional>
#include <optional>
#include <string>

#include "blocker/host/BlockerReturnContent.h"

namespace tovren::BlockerReturnText {

// How a time is written on the card (the clock style of the moment).
using TimeLabel = std::function<std::string(BlockerDate)>;

std::string headline(const BlockerReturnContent& content, bool browser, const TimeLabel& time);
std::string backTitle(const BlockerReturnContent& content);
// "Blocking it again at 9:30 pm." on a rest card; none otherwise.
std::optional<std::string> restLine(const BlockerReturnContent& content, const TimeLabel& time);
// "0:07" in the waiting stage (negative counts as 0); none otherwise.
std::optional<std::string> countdown(BlockerReturnStage stage);
std::string passAccessibleLabel(BlockerReturnStage stage);
std::string confirmQuestion(const BlockerReturnContent& content);
std::string openAccessibleLabel(const BlockerReturnContent& content);

inline constexpr const char* passTitle = "Let me in for 5 min";
inline constexpr const char* noteText = "You chose this in Tovren";
inline constexpr const char* editListText = "Edit list";
inline constexpr const char* editListHint =
    "Opens your Blocking list in Tovren. Blocking stays on.";
inline constexpr const char* backHint = "Escape returns to Tovren. Blocking stays on.";
inline constexpr const char* cardLabel = "Blocking return window";

}  // namespace tovren::BlockerReturnText
