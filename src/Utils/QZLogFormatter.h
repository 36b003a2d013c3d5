#pragma once
// The one layout of every log line and the Details text of the structured messages.
// Log files are uploaded to the service and their tail goes into crash reports, so the
// layout must not vary and no value may forge a line or leak a secret.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Log.h"
#include "Platform/Value.h"

namespace korvel {

// The signed-in user, the current team and the session, as every line shows them.
struct LogContext {
    std::optional<std::string> userId;
    std::optional<std::string> lastTeam;
    std::optional<std::string> sessionId;
};

class QZLogFormatter {
public:
    using ContextSource = std::function<LogContext()>;

    // Reads the context from the stored preferences for every line.
    QZLogFormatter();
    // Tests fix the context.
    explicit QZLogFormatter(ContextSource context);

    // "time [LEVEL] [Class.operation:line] message App=..,AuthUser=..,CurrentTeam=..,Session=..,Attributes=[..]"
    // with the time in GMT as "yyyy-MM-dd HH:mm:ss,SSS". No field carries a raw CR or LF.
    std::string formatLine(const LogMessage& message) const;

    static std::string levelName(int flag);
    // "-[Class operation:]" gives "Class.operation": the first two and last two characters
    // go, blanks become dots.
    static std::string locationName(std::string_view function);
    static std::string timestampText(std::chrono::system_clock::time_point t);

    // The context of the stored preferences (user id, last team, session id).
    static LogContext preferencesContext();

    // The Details text: key=value pairs in the dictionary's order, joined by ",". A value
    // holding white space or a line break is wrapped in double quotes; raw CR and LF are
    // escaped as \r and \n; the values of secret keys are masked. None or empty gives "".
    static std::string stringForLogging(const Dict* d);
    static std::string stringForLogging(const Dict& d) { return stringForLogging(&d); }

    // text with every raw CR and LF replaced by the two characters \r or \n; text without
    // them comes back byte-for-byte.
    static std::string escapeLineBreaks(std::string_view text);

    // Whether key names a secret whose value never goes into a log (any case).
    static bool isSecretKey(std::string_view key);
    // text with the value after every secret name masked: "name=value" in a URL query or
    // cookie, "Name: value" of a header line, "\"name\":\"value\"" in JSON held as text.
    static std::string maskSecretsInText(std::string_view text);
    // text without terminal escape sequences (ESC and C1 introduced) and other control
    // characters but tab, CR and LF, so a logged value cannot rewrite what a terminal shows.
    static std::string stripTerminalEscapes(std::string_view text);
    // What every logged value goes through: invalid UTF-8 replaced, escapes stripped, secrets masked.
    static std::string sanitizeForLog(std::string_view text);

    // What a secret value reads as in a log.
    static constexpr const char* kMask = "********";

private:
    ContextSource context_;
    std::string app_;
    std::string attributes_;
};

// The four structured message forms. An absent or empty Details prints "(null)".
std::string logWorkflow(std::string_view event, const Dict* details);
std::string logNetwork(std::string_view message, const Dict* details);
std::string logVideoPipeline(std::string_view message, const Dict* details);
std::string logDiskIO(std::string_view message, const Dict* details);

inline std::string logWorkflow(std::string_view event, const Dict& details) { return logWorkflow(event, &details); }
inline std::string logNetwork(std::string_view message, const Dict& details) { return logNetwork(message, &details); }
inline std::string logVideoPipeline(std::string_view message, const Dict& details) {
    return logVideoPipeline(message, &details);
}
inline std::string logDiskIO(std::string_view message, const Dict& details) { return logDiskIO(message, &details); }

}  // namespace korvel
