/*
 * Builds log lines from messages and key=value text from dictionaries, cleaning the values on the
 * way. formatLine asks the context source for user, team and session on each call and joins them
 * with the app name and attributes the constructor prepared. Cleaning has a fixed order: invalid
 * UTF-8 is replaced, terminal escapes are removed, secrets are masked and line breaks are escaped
 * last. Dictionaries get one more step before that, in which the values of secret keys are masked
 * while the nesting is still there to be walked.
 */
#include "Utils/QZLogFormatter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Utils/DeviceUtil.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many bytes from b as a holds. The
    // casts matter too: tolower is undefined for negative char values, which bytes above 0x7F may
    // be.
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
        // Reads as 0 past the end, so a sequence cut off at the end of the text matches none of
        // the patterns below.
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

// Declared ahead because maskedDict and masked call each other to walk nested values.
Value masked(const Value& v);

// The key is tested before the value is looked at, so a whole dictionary or array under a secret
// key collapses into one mask.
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
    // Plain values pass unchanged, even a text that holds "token=abc"; the masking of secrets
    // inside text is left to sanitizeForLog.
    return v;
}

// The 20 spare bytes cover the fixed parts: ",Details=[" takes 10, "(null)" 6 and "]" 1. The name
// goes in as given, uncleaned; formatLine cleans the message as a whole.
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

namespace {

// Names whose values never go into a log, compared without regard to case.
constexpr std::array<std::string_view, 17> kSecretNames{
    "password",
    "secretKey",
    "sessionToken",
    "token",
    "Authorization",
    "Proxy-Authorization",
    "korvel-authtoken",
    "accessToken",
    "accessKey",
    "secretAccessKey",
    "Cookie",
    "Set-Cookie",
    "x-amz-security-token",
    "X-Amz-Signature",
    "X-Amz-Credential",
    "refreshToken",
    "korvel_session",
};

// Header-like names whose value runs to the end of the line (it holds blanks and ";").
bool valueRunsToLineEnd(std::string_view name) {
    // Without this, "Cookie: a=1; b=2" would be masked only up to the first ";" and b would stay
    // readable.
    return equalsIgnoringCase(name, "Cookie") || equalsIgnoringCase(name, "Set-Cookie") ||
           equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Proxy-Authorization");
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Works byte by byte and keeps the length, so positions found in the lowered copy also hold in the
// original text. maskSecretsInText depends on that.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool QZLogFormatter::isSecretKey(std::string_view key) {
    return std::any_of(kSecretNames.begin(), kSecretNames.end(),
                       [&](std::string_view s) { return equalsIgnoringCase(s, key); });
}

std::string QZLogFormatter::maskSecretsInText(std::string_view text) {
    const std::string low = lowered(text);
    // Value ranges to mask, found by name: "name=value" (queries, cookies), "name: value"
    // (headers) and "\"name\": \"value\"" (JSON held as text).
    std::vector<std::pair<size_t, size_t>> spans;
    for (std::string_view name : kSecretNames) {
        const std::string lname = lowered(name);
        for (size_t at = low.find(lname); at != std::string::npos; at = low.find(lname, at + 1)) {
            // Only whole names count. "token" inside "accessToken" is passed over here, and that
            // longer name is found through its own entry in the list.
            if (at > 0 && isNameChar(low[at - 1])) continue;
            size_t i = at + lname.size();
            if (i < low.size() && isNameChar(low[i])) continue;
            // Steps over the closing quote of a JSON name, as in "token": "abc".
            if (i < low.size() && (low[i] == '"' || low[i] == '\'')) ++i;
            while (i < low.size() && low[i] == ' ') ++i;
            // A name without "=" or ":" after it is ordinary prose, such as "token expired", and
            // stays.
            if (i >= low.size() || (low[i] != '=' && low[i] != ':')) continue;
            ++i;
            while (i < low.size() && low[i] == ' ') ++i;
            size_t begin = i, end = i;
            if (i < low.size() && (low[i] == '"' || low[i] == '\'')) {
                const char quote = low[i];
                // The span starts behind the opening quote, so both quotes survive around the
                // mask. A backslash skips two bytes, which keeps an escaped quote from ending the
                // value early.
                begin = end = i + 1;
                while (end < low.size() && low[end] != quote) end += low[end] == '\\' ? 2 : 1;
                // A backslash as the very last byte moves end one past the text. A value whose
                // quote never closes is masked to the end of the text.
                end = std::min(end, low.size());
            } else if (valueRunsToLineEnd(name)) {
                end = low.find_first_of("\r\n", i);
                if (end == std::string::npos) end = low.size();
            } else {
                // In "token=abc&x=1" the value ends at "&", which gives "token=********&x=1".
                end = low.find_first_of("&;,#\"' \t\r\n}]", i);
                if (end == std::string::npos) end = low.size();
            }
            if (end > begin) spans.emplace_back(begin, end);
        }
    }
    if (spans.empty()) return std::string(text);
    // The spans were collected name by name and may overlap. "Cookie: token=abc; x=1" yields 8 to
    // 22 for the cookie and 14 to 17 for the token; once sorted, the second lies behind pos and is
    // skipped, leaving one mask.
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (auto [begin, end] : spans) {
        if (end <= pos) continue;
        // Needed for a partial overlap: otherwise begin - pos would wrap to a huge unsigned count,
        // and the append would copy the rest of the text with its secrets.
        if (begin < pos) begin = pos;
        out.append(text.substr(pos, begin - pos));
        out += kMask;
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string QZLogFormatter::stripTerminalEscapes(std::string_view text) {
    // Tab, CR and LF are kept, as the masking and the escaping of line breaks still need to see
    // them.
    auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F; };
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // The bytes C2 80 to C2 9F are the UTF-8 form of the C1 controls.
        if (isControl(c) || (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                             static_cast<unsigned char>(text[i + 1]) <= 0x9F))
            plain = false;
    }
    if (plain) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        auto at = [&](size_t k) -> unsigned char { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
        bool csi = false, osc = false;
        // j becomes the first byte behind the sequence, where the scan goes on. For a lone control
        // character it stays at i + 1, so just that byte is dropped.
        size_t j = i + 1;
        if (c == 0x1B) {
            // ESC "[" opens a control sequence with parameters. The other four introducers open
            // strings that run to a terminator.
            if (at(j) == '[')
                csi = true, ++j;
            else if (at(j) == ']' || at(j) == 'P' || at(j) == '_' || at(j) == '^')
                osc = true, ++j;
            else if (j < text.size() && at(j) >= 0x20 && at(j) <= 0x7E)
                ++j;  // a two-byte sequence
        } else if (c == 0xC2 && at(j) >= 0x80 && at(j) <= 0x9F) {
            // C1 controls in UTF-8: CSI and OSC take parameters like their ESC forms.
            csi = at(j) == 0x9B;
            osc = at(j) == 0x9D || at(j) == 0x90;
            ++j;
        } else if (isControl(c)) {
        } else {
            out += char(c);
            ++i;
            continue;
        }
        // Parameter and intermediate bytes run from 0x20 to 0x3F, followed by one final byte from
        // 0x40 to 0x7E. ESC "[31mred" thus leaves "red".
        if (csi) {
            while (j < text.size() && at(j) >= 0x20 && at(j) <= 0x3F) ++j;
            if (j < text.size() && at(j) >= 0x40 && at(j) <= 0x7E) ++j;
        } else if (osc) {
            while (j < text.size() && at(j) != 0x07 && !(at(j) == 0x1B && at(j + 1) == '\\')) ++j;
            // BEL ends the string with one byte, ESC and backslash with two. Without a terminator,
            // everything up to the end of the text is dropped.
            if (at(j) == 0x07)
                ++j;
            else if (at(j) == 0x1B)
                j += 2;
        }
        i = std::min(j, text.size());
    }
    return out;
}

std::string QZLogFormatter::sanitizeForLog(std::string_view text) {
    // Escapes have to go before the masking: a colour code in the middle of a secret name would
    // hide that name from the search.
    return maskSecretsInText(stripTerminalEscapes(replacingInvalidUtf8(text)));
}

std::string QZLogFormatter::escapeLineBreaks(std::string_view text) {
    // Backslashes already in the text are not doubled, so the result cannot be turned back without
    // doubt.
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
        std::string text = isSecretKey(key) ? std::string(kMask) : sanitizeForLog(masked(value).description());
        // Decided before line breaks are escaped, so a value that held a raw line feed is quoted
        // although its escaped form may contain no white space.
        bool quote = containsWhiteSpaceOrLineBreak(text);
        if (!first) out += ',';
        first = false;
        // The key is cleaned like a value but not masked, so the name of a secret stays visible
        // beside its mask.
        out += escapeLineBreaks(stripTerminalEscapes(replacingInvalidUtf8(key)));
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
    // Going through stringForLogging puts quotes around a model name with blanks and escapes line
    // breaks, so formatLine can insert the text as it is.
    attributes_ = stringForLogging(&attributes);
}

// Expects a single flag; a combination of flags or an unknown number falls through to VERBOSE.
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
    // Four characters or fewer hold nothing but the "-[" and ":]" that are cut away. "-[Uploader
    // start:]" becomes "Uploader.start".
    if (function.size() <= 4) return {};
    std::string name(function.substr(2, function.size() - 4));
    for (char& c : name)
        if (c == ' ') c = '.';
    return name;
}

std::string QZLogFormatter::timestampText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t).time_since_epoch().count();
    // Rounds down for times before 1970 as well, which keeps millis within 0 to 999. For ms = -1,
    // secs is -1 and millis 999, the last millisecond of 1969.
    auto secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = int(ms - secs * 1000);
    std::time_t tt = std::time_t(secs);
    std::tm tm{};
    // Fills the caller's own struct, unlike gmtime with its shared one, so threads can format at
    // the same time.
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string QZLogFormatter::formatLine(const LogMessage& m) const {
    // Asked again for each line, so a change of user or team shows from the next line on. An empty
    // source gives an empty context.
    LogContext c = context_ ? context_() : LogContext{};
    auto orNull = [](const std::optional<std::string>& v) { return v ? escapeLineBreaks(*v) : std::string("(null)"); };
    // The message is sanitized before its line breaks are escaped, because the masking of a Cookie
    // or Authorization header stops at a raw line end. In the reverse order it would swallow all
    // the lines after the header. A missing team or session prints "(null)", a missing user prints
    // nothing.
    return fmt::format("{} [{}] [{}:{}] {} App={},AuthUser={},CurrentTeam={},Session={},Attributes=[{}]",
                       timestampText(m.timestamp), levelName(m.flag), escapeLineBreaks(locationName(m.function)),
                       m.line, escapeLineBreaks(sanitizeForLog(m.message)), app_,
                       c.userId ? escapeLineBreaks(*c.userId) : "", orNull(c.lastTeam), orNull(c.sessionId),
                       attributes_);
}

}  // namespace korvel
