#pragma once
// The one layout of every log line and the Details text of the structured messages.
// Log files are uploaded to the service and their tail goes into crash reports, so the
// layout must not vary and no value may forge a line or leak a secret.
#include <string>
#include <string_view>

#include "Platform/Value.h"

class QZLogFormatter {
public:
    // The Details text: key=value pairs in the dictionary's order, joined by ",". A value
    // holding white space or a line break is wrapped in double quotes; raw CR and LF are
    // escaped as \r and \n; the values of secret keys are masked. None or empty gives "".
    static std::string stringForLogging(const Dict* d);
    static std::string stringForLogging(const Dict& d) { return stringForLogging(&d); }

    // text with every raw CR and LF replaced by the two characters \r or \n; text without
    // them comes back byte-for-byte.
    static std::string escapeLineBreaks(std::string_view text);

    // Whether key names a secret whose value never goes into a log.
    static bool isSecretKey(std::string_view key);

    // What a secret value reads as in a log.
    static constexpr const char* kMask = "********";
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
