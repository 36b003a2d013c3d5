#pragma once
// The one place that names the user preferences. Every preference of the application is
// read and written through these class-level accessors; no instances.
//
// The values live in a JSON file (ApplicationHelper::preferencesFile()), written atomically
// on every change. An in-memory copy serves the reads, so any thread may read (the log
// formatter reads three keys for every line on the logging thread). Registered defaults are
// shown for keys that hold no stored value and are never written to the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Value.h"

namespace korvel {

namespace PreferenceKeys {
inline constexpr const char* PublishHD = "QZPublishHD";
inline constexpr const char* PublishAudio = "QZPublishAudio";
inline constexpr const char* ServerAddress = "QZServerAddress";
inline constexpr const char* UserName = "QZUserName";
inline constexpr const char* UserId = "QZUserId";
inline constexpr const char* LastTeam = "QZLastTeam";
inline constexpr const char* LastGroup = "QZLastGroup";
inline constexpr const char* LastSessionId = "QZLastSessionId";
}  // namespace PreferenceKeys

class PreferenceController {
public:
    // Whether clips are encoded in high definition; false while nothing is stored.
    static bool publishHD();
    static void setPublishHD(bool value);
    // Whether the coach has chosen the quality at all (any stored value of QZPublishHD).
    static bool hasSetQuality();
    static bool publishAudio();
    // The host of the video service, "host" or "host:port". A stored value of any other form
    // is logged and the default is used instead, so this is never empty.
    static std::optional<std::string> serverAddress();

    static std::optional<std::string> userName();
    static void setUserName(std::optional<std::string> value);
    static std::optional<std::string> userId();
    static void setUserId(std::optional<std::string> value);
    static std::optional<std::string> lastTeam();
    static void setLastTeam(std::optional<std::string> value);
    static std::optional<std::string> lastGroup();
    static void setLastGroup(std::optional<std::string> value);
    static std::optional<std::string> sessionId();
    static void setSessionId(std::optional<std::string> value);

    // The accepted video file extensions, upper case, in the order they are offered.
    static const std::vector<std::string>& supportedExtensions();

    // Defaults shown for keys without a stored value; later registrations replace earlier
    // ones key by key.
    static void registerDefaults(const Dict& defaults);
    // The application's own defaults: QZPublishAudio true, QZServerAddress the service host,
    // QZLastGroup the largest unsigned 64-bit number. They are in place from the start;
    // registering them again restores any that other registrations replaced.
    static void registerStandardDefaults();

    // Generic access. A text read gives a stored text as it is and a stored number as its
    // decimal text; other kinds read as none.
    static Value objectForKey(const std::string& key);
    static std::optional<std::string> stringForKey(const std::string& key);
    static bool boolForKey(const std::string& key);
    static bool hasStoredValue(const std::string& key);
    static void setObject(const std::string& key, Value value);
    static void setString(const std::string& key, std::optional<std::string> value);
    static void removeObject(const std::string& key);

    // Drops the in-memory copy and reads the preference file again (its location too, which
    // follows XDG_CONFIG_HOME). A missing file reads as no stored values; a corrupt one is
    // logged and read the same way.
    static void reload();

    // Whether text is a "host" or "host:port" the service address may take.
    static bool isValidServerAddress(const std::string& text);

    // What the text of a preference file holds: its object, or the problem to log (larger
    // than a service reply may be, not a JSON object, or nested deeper than a reply may be)
    // with no stored values. Anyone with the account may have written the file, so it is
    // held to the caps of a service reply. fileName only names the file in the problem.
    struct FileReading {
        Dict stored;
        std::optional<Error> problem;
    };
    static FileReading readFileText(std::string_view text, const std::string& fileName);

private:
    PreferenceController() = delete;
};

}  // namespace korvel
