#include "Utils/QZLogFormatter.h"

#if __has_include("Utils/PreferenceController.h")
#include "Utils/PreferenceController.h"

LogContext QZLogFormatter::preferencesContext() {
    return LogContext{PreferenceController::userId(), PreferenceController::lastTeam(), PreferenceController::sessionId()};
}
#else
// Until the preferences exist, lines carry no user, team or session.
LogContext QZLogFormatter::preferencesContext() { return {}; }
#endif
