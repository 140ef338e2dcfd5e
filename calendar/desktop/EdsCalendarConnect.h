#pragma once
// Opening a calendar of the desktop store.
//
// The source registry and the calendar factory are two services: a calendar
// just made, by us or by another program, is in the registry at once but
// reaches the factory a moment later, through the registry's announcement on
// the bus. Until then the factory answers that it knows no such source, and
// on a busy machine that moment is long enough for a write that follows the
// making at once to meet it.
#include <chrono>

#include "platform/GObjectPtr.h"

typedef struct _ESource ESource;
typedef struct _ECalClient ECalClient;
typedef struct _GError GError;

namespace tovren::eds {

// Long enough for a factory on a loaded machine to hear of a new source;
// a source it never hears of fails after it.
inline constexpr std::chrono::milliseconds kFactoryPatience{20'000};

// A client of the events of `source`; null with `error` set when it cannot
// open. While the factory answers that it knows no such source, the open is
// asked again until `patience` has passed.
GObjectPtr<ECalClient> connectCalendar(ESource* source, GError** error,
                                       std::chrono::milliseconds patience = kFactoryPatience);

}  // namespace tovren::eds
