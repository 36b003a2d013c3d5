/*
 * Serves preferences from memory, backed by one JSON file that is read on first use. A read looks
 * among the stored values and then among the defaults; a change updates the stored values and
 * rewrites the whole file before it returns. The typed accessors at the end are thin layers over
 * these two paths. Problems with the file are collected while the locks are held and logged from
 * another thread, so callers get a usable answer and no error.
 */
#include "Utils/PreferenceController.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Platform/PrivateFiles.h"
#include "Utils/ApplicationHelper.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Two locks keep slow disk work away from readers: writeMutex is held through a whole change
// including the file write, mutex only while memory is touched. Code that needs both takes
// writeMutex first, or two threads could block each other.
struct Store {
    explicit Store(Dict standard) : defaults(std::move(standard)) {}
    Mutex writeMutex;                        // orders file writes
    Mutex mutex ACQUIRED_AFTER(writeMutex);  // guards everything below
    bool loaded GUARDED_BY(mutex) = false;
    fs::path file GUARDED_BY(mutex);
    Dict stored GUARDED_BY(mutex);
    Dict defaults GUARDED_BY(mutex);
    std::set<std::string> reportedBadAddresses GUARDED_BY(mutex);
};

// PublishHD has no entry, so it has no value until one is stored. The default of LastGroup is a
// number although setLastGroup stores text; stringForKey turns either into text.
Dict standardDefaults() {
    return Dict{
        {PreferenceKeys::PublishAudio, Value(true)},
        {PreferenceKeys::ServerAddress, Value(KORVEL_SERVICE_HOST)},
        {PreferenceKeys::LastGroup, Value(std::numeric_limits<uint64_t>::max())},
    };
}

Store& store() {
    // Never destroyed: the logging thread may read late. The standard defaults hold from the
    // start, so no reader (a tool, a test, an early log line) sees a flag without its default.
    static Store* s = new Store(standardDefaults());
    return *s;
}

// Logging must never happen with the store's lock held, nor synchronously on the logging
// thread (which reads preferences while it formats a line and would wait for itself), so
// problems are handed to another thread.
void reportLater(std::string text) {
    // The text is moved into the task because the task may run after the caller has returned. It
    // is passed as an argument, not as the format, so braces in it stay plain characters.
    DispatchQueue::global()->async([text = std::move(text)] { KLOG_ERROR("{}", text); });
}
void reportLater(const std::optional<Error>& problem) {
    if (problem) reportLater(problem->description);
}

// The preference file holds something other than a JSON object.
constexpr const char* kErrorDomain = "PreferenceController";
constexpr long kNotAnObject = 1;

// Reads the file into the store; the caller holds the lock. Returns a problem to report.
std::optional<Error> loadLocked(Store& s) REQUIRES(s.mutex) {
    // Set before anything is read, so a bad file is reported once and not again at each access.
    s.loaded = true;
    s.stored = Dict();
    // Asked for at each load, so a reload follows a preference file whose location has changed.
    s.file = ApplicationHelper::preferencesFile();
    std::ifstream in(s.file, std::ios::binary);
    // A file that cannot be opened, as on a first run, means no stored preferences and is not
    // reported.
    if (!in) return std::nullopt;
    // No more than one chunk past the size cap is ever held.
    std::string text;
    char chunk[64 * 1024];
    // The last, shorter chunk makes read fail, yet gcount still gives its bytes, so the count
    // decides and not the stream state. Text that passes the cap ends the loop and is then refused
    // by readFileText.
    while (text.size() <= Value::kMaxJsonBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, size_t(in.gcount()));
    auto reading = PreferenceController::readFileText(text, s.file.string());
    s.stored = std::move(reading.stored);
    return reading.problem;
}

void ensureLoaded(Store& s, std::optional<Error>& problem) REQUIRES(s.mutex) {
    if (!s.loaded) problem = loadLocked(s);
}

// A stored value wins over a default. The result is copied under the lock, since the pointers
// found lead into dictionaries that another thread may change once it is released.
Value readValue(const std::string& key) {
    Store& s = store();
    std::optional<Error> problem;
    Value result;
    {
        MutexLock lock(s.mutex);
        ensureLoaded(s, problem);
        if (const Value* v = s.stored.find(key))
            result = *v;
        else if (const Value* d = s.defaults.find(key))
            result = *d;
    }
    reportLater(problem);
    return result;
}

// Numbers and booleans are given as text too, so a hand-edited file may hold an id without quotes.
// Null, arrays and dictionaries give none.
std::optional<std::string> textOf(const Value& v) {
    if (v.isString() || v.isNumber() || v.isBool()) return v.description();
    return std::nullopt;
}

// Writes the text to path through a temporary file in the same folder and a rename, so a
// reader sees either the old file or the new one, never a part.
std::optional<Error> writeAtomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return Error(ErrorDomain::Posix, ec.value(),
                     fmt::format("Cannot create {}: {}", path.parent_path().string(), ec.message()));
    // The preferences hold the user's ids: their folder is the user's alone, like the file.
    PrivateFiles::makeFolders(path.parent_path().parent_path(), path.parent_path());
    // The temporary file lies beside its target because a rename cannot cross file systems.
    std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    // Replaces the X characters in place, which is why it gets the string's own buffer; afterwards
    // tmpl holds the real name used for the rename or the removal.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        int err = errno;
        return Error(ErrorDomain::Posix, err,
                     fmt::format("Cannot write preferences next to {}: {}", path.string(), std::strerror(err)));
    }
    const char* data = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // A signal interrupted the call before it wrote anything, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may take only part of the data: of 100 bytes it may accept 60, and the next
        // round starts at byte 60 with 40 left.
        data += n;
        left -= size_t(n);
    }
    // Kept now because the close and unlink below may change errno. It matters only if ok is
    // false; later failures replace it.
    int err = errno;
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    ::close(fd);
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        return Error(ErrorDomain::Posix, err,
                     fmt::format("Cannot write preferences to {}: {}", path.string(), std::strerror(err)));
    }
    return std::nullopt;
}

// Changes one stored key (none removes it) and writes the file.
void change(const std::string& key, std::optional<Value> value) {
    Store& s = store();
    std::optional<Error> problem;
    // Held until the file is written, so two changes reach the disk in the order they were made in
    // memory and an older text cannot replace a newer one.
    MutexLock writeLock(s.writeMutex);
    fs::path file;
    std::string text;
    {
        MutexLock lock(s.mutex);
        ensureLoaded(s, problem);
        if (value)
            s.stored.set(key, std::move(*value));
        else
            s.stored.remove(key);
        file = s.file;
        // The text is made under the lock as a snapshot; the slow write then happens without it,
        // so readers need not wait for the disk. If the write fails, the new value still holds in
        // memory.
        text = s.stored.toJson().dump(2) + "\n";
    }
    reportLater(problem);
    reportLater(writeAtomically(file, text));
}

}  // namespace

Value PreferenceController::objectForKey(const std::string& key) { return readValue(key); }

std::optional<std::string> PreferenceController::stringForKey(const std::string& key) { return textOf(readValue(key)); }

// Strings follow their own rules: the four listed spellings are true, otherwise a leading non-zero
// integer is. So "YES" and "2" give true, while "0", "no" and a number too large for 64 bits give
// false.
bool PreferenceController::boolForKey(const std::string& key) {
    Value v = readValue(key);
    if (auto b = v.asBool(); b && !v.isString()) return *b;
    if (auto text = v.asString()) {
        if (*text == "YES" || *text == "yes" || *text == "true" || *text == "TRUE") return true;
        int64_t n = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        return ec == std::errc() && n != 0;
    }
    return false;
}

// Ignores the defaults, so it tells a choice that was made from a value that merely applies.
bool PreferenceController::hasStoredValue(const std::string& key) {
    Store& s = store();
    std::optional<Error> problem;
    bool has;
    {
        MutexLock lock(s.mutex);
        ensureLoaded(s, problem);
        has = s.stored.containsKey(key);
    }
    reportLater(problem);
    return has;
}

// Setting null removes the key, which lets a registered default show through again.
void PreferenceController::setObject(const std::string& key, Value value) {
    if (value.isNull())
        change(key, std::nullopt);
    else
        change(key, std::move(value));
}

void PreferenceController::setString(const std::string& key, std::optional<std::string> value) {
    if (value)
        change(key, Value(std::move(*value)));
    else
        change(key, std::nullopt);
}

void PreferenceController::removeObject(const std::string& key) { change(key, std::nullopt); }

// Changes memory only: defaults are kept apart from the stored values and are not written to the
// file.
void PreferenceController::registerDefaults(const Dict& defaults) {
    Store& s = store();
    MutexLock lock(s.mutex);
    s.defaults.merge(defaults);
}

void PreferenceController::registerStandardDefaults() { registerDefaults(standardDefaults()); }

void PreferenceController::reload() {
    Store& s = store();
    std::optional<Error> problem;
    {
        // Waits for a change in progress to finish its file write. Otherwise the old file could be
        // read and the change lost from memory.
        MutexLock writeLock(s.writeMutex);
        MutexLock lock(s.mutex);
        problem = loadLocked(s);
        // Lets an address that is still invalid be reported once more after a reload.
        s.reportedBadAddresses.clear();
    }
    reportLater(problem);
}

PreferenceController::FileReading PreferenceController::readFileText(std::string_view text,
                                                                     const std::string& fileName) {
    // Checked before parsing, so oversized text costs no parsing work.
    if (text.size() > Value::kMaxJsonBytes)
        return {Dict(), Error(kErrorDomain, kNotAnObject,
                              fmt::format("Preference file {} is not a JSON object of at most {} bytes; using no "
                                          "stored preferences",
                                          fileName, Value::kMaxJsonBytes))};
    auto parsed = Value::parseJson(text);
    const Dict* read = parsed ? parsed->asDict() : nullptr;
    if (!read)
        return {Dict(), Error(kErrorDomain, kNotAnObject,
                              fmt::format("Preference file {} is not a JSON object nested at most {} levels deep; "
                                          "using no stored preferences",
                                          fileName, Value::kMaxJsonDepth))};
    // Copied, because the pointer leads into the parsed value, which ends with this function.
    return {*read, std::nullopt};
}

bool PreferenceController::isValidServerAddress(const std::string& text) {
    std::string_view host = text;
    // Splits at the first colon, so in "host:80:90" the port part is "80:90" and fails the digit
    // check below.
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        host = host.substr(0, colon);
        // At most five characters and no leading zero, so "080" and "0" are refused here.
        if (port.empty() || port.size() > 5 || port[0] == '0') return false;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The number must use up the whole port text: "80x" stops early and is refused, as is
        // "65536" for its range.
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    // Labels of letters, digits and hyphens, separated by single dots.
    size_t labelLength = 0;
    for (char c : host) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // An empty label means a leading dot or two dots in a row, as in "a..b".
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (alnum || c == '-') {
            if (++labelLength > 63) return false;
        } else {
            return false;
        }
    }
    // The last label must not be empty either, so "host." is refused.
    return labelLength > 0;
}

bool PreferenceController::publishHD() { return boolForKey(PreferenceKeys::PublishHD); }
void PreferenceController::setPublishHD(bool value) { setObject(PreferenceKeys::PublishHD, Value(value)); }
// Looks for a stored value, so a stored false counts as a choice although publishHD gives false in
// both cases.
bool PreferenceController::hasSetQuality() { return hasStoredValue(PreferenceKeys::PublishHD); }
bool PreferenceController::publishAudio() { return boolForKey(PreferenceKeys::PublishAudio); }

// Gives a usable address in every case: the preference if it is valid, else the built-in host. The
// preference is checked at each call, so a bad one is ignored but stays stored.
std::optional<std::string> PreferenceController::serverAddress() {
    auto stored = stringForKey(PreferenceKeys::ServerAddress);
    if (stored && isValidServerAddress(*stored)) return stored;
    if (stored) {
        Store& s = store();
        bool first;
        {
            MutexLock lock(s.mutex);
            // insert tells whether the text is new, so each bad address is logged once however
            // often it is read. The lock is released before reporting.
            first = s.reportedBadAddresses.insert(*stored).second;
        }
        if (first)
            reportLater(fmt::format("Ignoring the preference QZServerAddress \"{}\": not a host or host:port; using {}",
                                    *stored, KORVEL_SERVICE_HOST));
    }
    return std::string(KORVEL_SERVICE_HOST);
}

std::optional<std::string> PreferenceController::userName() { return stringForKey(PreferenceKeys::UserName); }
// As with the setters below, passing none removes the stored value.
void PreferenceController::setUserName(std::optional<std::string> value) {
    setString(PreferenceKeys::UserName, std::move(value));
}
std::optional<std::string> PreferenceController::userId() { return stringForKey(PreferenceKeys::UserId); }
void PreferenceController::setUserId(std::optional<std::string> value) {
    setString(PreferenceKeys::UserId, std::move(value));
}
std::optional<std::string> PreferenceController::lastTeam() { return stringForKey(PreferenceKeys::LastTeam); }
void PreferenceController::setLastTeam(std::optional<std::string> value) {
    setString(PreferenceKeys::LastTeam, std::move(value));
}
std::optional<std::string> PreferenceController::lastGroup() { return stringForKey(PreferenceKeys::LastGroup); }
void PreferenceController::setLastGroup(std::optional<std::string> value) {
    setString(PreferenceKeys::LastGroup, std::move(value));
}
std::optional<std::string> PreferenceController::sessionId() { return stringForKey(PreferenceKeys::LastSessionId); }
void PreferenceController::setSessionId(std::optional<std::string> value) {
    setString(PreferenceKeys::LastSessionId, std::move(value));
}

const std::vector<std::string>& PreferenceController::supportedExtensions() {
    // Upper case and without a dot, so a file's extension must be brought to that form before an
    // exact comparison.
    static const std::vector<std::string> extensions = {"ASF",  "AVI", "MTS", "M2TS", "M2T", "MP4", "M4V", "MPG",
                                                        "MPEG", "M2V", "MOD", "TOD",  "VOB", "MOV", "WMV", "3GP"};
    return extensions;
}

}  // namespace korvel
