#pragma once
// The return card's widgets: the mark, the headline, the optional rest line
// and first-block note, the back button and the pass controls of the stage,
// on the card's own surface in the dark or light palette. The card keeps no
// state: it is built again for every change.
#include <functional>
#include <string>

#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/host/BlockerReturnContent.h"

typedef struct _GtkWidget GtkWidget;

namespace tovren {

struct BlockerReturnCardModel {
    BlockerReturnContent content;
    BlockerReturnStage stage;
    bool browser = false;
    BlockerTimeFormat timeFormat = BlockerTimeFormat::twentyFour;
    // The time zone the card's times are written in.
    std::string timeZone;
    // The blocked app's desktop-entry id, for its icon; empty for none.
    std::string iconAppID;
    bool dark = false;
};

// The card's width: 440 on an app card, 680 on a browser card.
int returnCardWidth(bool browser);

// A new floating widget; `onAction` is called once per press.
GtkWidget* buildReturnCard(const BlockerReturnCardModel& model,
                           std::function<void(BlockerReturnAction)> onAction);

// The style sheet of the cards in one palette.
std::string returnCardStyle(bool dark);

// Whether the desktop asks for dark colours (GTK's dark-theme preference,
// a dark theme name, or the desktop's colour scheme).
bool returnCardPrefersDark();

}  // namespace tovren
