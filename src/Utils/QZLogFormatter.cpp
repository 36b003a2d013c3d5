#include "Utils/QZLogFormatter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Utils/DeviceUtil.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// White space and line breaks, ASCII and the Unicode ones in their UTF-8 form.
bool containsWhiteSpaceOrLineBreak(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
        if (c < 0x80) continue;
        auto at = [&](size_t k) -> unsigned char {
            return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
        };
        if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return true;  // NEL, no-break space
        if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;    // ogham space
        if (c == 0xE2 && at(1) == 0x80 &&
            ((at(2) >= 0x80 && at(2) <= 0x8A) ||  // en quad .. hair space
             at(2) == 0xA8 || at(2) == 0xA9 ||    // line, paragraph separator
             at(2) == 0xAF))                      // narrow no-break space
            return true;
        if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;  // medium mathematical space
        if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;  // ideographic space
    }
    return false;
}

Value masked(const Value& v);

Dict maskedDict(const Dict& d) {
    Dict out;
    for (const auto& [key, value] : d)
        out.set(key, QZLogFormatter::isSecretKey(key) ? Value(QZLogFormatter::kMask) : masked(value));
    return out;
}

// Secrets may sit inside nested dictionaries too (the parameters of a failed call).
Value masked(const Value& v) {
    if (const Dict* d = v.asDict()) return Value(maskedDict(*d));
    if (const Array* a = v.asArray()) {
        Array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(masked(e));
        return Value(std::move(out));
    }
    return v;
}

std::string form(std::string_view head, std::string_view name, const Dict* details) {
    std::string text = QZLogFormatter::stringForLogging(details);
    std::string out;
    out.reserve(head.size() + name.size() + text.size() + 20);
    out += head;
    out += name;
    out += ",Details=[";
    out += text.empty() ? std::string_view("(null)") : std::string_view(text);
    out += ']';
    return out;
}

}  // namespace

bool QZLogFormatter::isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 5> secrets{"password", "secretKey", "sessionToken", "token",
                                                             "Authorization"};
    return std::any_of(secrets.begin(), secrets.end(), [&](std::string_view s) { return equalsIgnoringCase(s, key); });
}

std::string QZLogFormatter::escapeLineBreaks(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string QZLogFormatter::stringForLogging(const Dict* d) {
    if (!d || d->empty()) return {};
    std::string out;
    bool first = true;
    for (const auto& [key, value] : *d) {
        std::string text = isSecretKey(key) ? std::string(kMask) : masked(value).description();
        bool quote = containsWhiteSpaceOrLineBreak(text);
        if (!first) out += ',';
        first = false;
        out += escapeLineBreaks(key);
        out += '=';
        if (quote) out += '"';
        out += escapeLineBreaks(text);
        if (quote) out += '"';
    }
    return out;
}

std::string logWorkflow(std::string_view event, const Dict* details) {
    return form("Type=Workflow,Event=", event, details);
}
std::string logNetwork(std::string_view message, const Dict* details) {
    return form("Type=Network,Message=", message, details);
}
std::string logVideoPipeline(std::string_view message, const Dict* details) {
    return form("Type=VideoPipeline,Message=", message, details);
}
std::string logDiskIO(std::string_view message, const Dict* details) {
    return form("Type=DiskIO,Message=", message, details);
}

LogContext QZLogFormatter::preferencesContext() {
    return LogContext{PreferenceController::userId(), PreferenceController::lastTeam(),
                      PreferenceController::sessionId()};
}

QZLogFormatter::QZLogFormatter() : QZLogFormatter(&QZLogFormatter::preferencesContext) {}

QZLogFormatter::QZLogFormatter(ContextSource context) : context_(std::move(context)) {
    app_ = std::string_view(KORVEL_LOG_APP_IDENTIFIER).empty() ? "(null)" : escapeLineBreaks(KORVEL_LOG_APP_IDENTIFIER);
    // The build and the machine do not change while the process runs: made once.
    Dict attributes{{"Version", std::string(KORVEL_SHORT_VERSION) + "." + KORVEL_BUILD_NUMBER},
                    {"OsVersion", ProcessInfoHelper::operatingSystemVersionStringNumber()},
                    {"Model", DeviceUtil::hardwareModel()}};
    attributes_ = stringForLogging(&attributes);
}

std::string QZLogFormatter::levelName(int flag) {
    switch (flag) {
    case LogFlagError: return "ERROR";
    case LogFlagWarn: return "WARN";
    case LogFlagInfo: return "INFO";
    case LogFlagDebug: return "DEBUG";
    default: return "VERBOSE";
    }
}

std::string QZLogFormatter::locationName(std::string_view function) {
    if (function.size() <= 4) return {};
    std::string name(function.substr(2, function.size() - 4));
    for (char& c : name)
        if (c == ' ') c = '.';
    return name;
}

std::string QZLogFormatter::timestampText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t).time_since_epoch().count();
    auto secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = int(ms - secs * 1000);
    std::time_t tt = std::time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string QZLogFormatter::formatLine(const LogMessage& m) const {
    LogContext c = context_ ? context_() : LogContext{};
    auto orNull = [](const std::optional<std::string>& v) { return v ? escapeLineBreaks(*v) : std::string("(null)"); };
    return fmt::format("{} [{}] [{}:{}] {} App={},AuthUser={},CurrentTeam={},Session={},Attributes=[{}]",
                       timestampText(m.timestamp), levelName(m.flag), escapeLineBreaks(locationName(m.function)),
                       m.line, escapeLineBreaks(m.message), app_, c.userId ? escapeLineBreaks(*c.userId) : "",
                       orNull(c.lastTeam), orNull(c.sessionId), attributes_);
}

}  // namespace korvel
