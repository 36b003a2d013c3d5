// The fake video service's state and faults as JSON: the files tools/korvel-fake-service
// loads, writes and watches.
#include "support/FakeVideoService.h"

#include <algorithm>

namespace korvel {

namespace {

// Anything but an object reads as an empty one, which lets the readers below look up fields
// without checking the shape first.
Dict dictOf(const Value& v) {
    const Dict* d = v.asDict();
    return d ? *d : Dict{};
}

Array arrayOf(const Value& v) {
    const Array* a = v.asArray();
    return a ? *a : Array{};
}

Array strings(const std::vector<std::string>& list) { return Array(list.begin(), list.end()); }

// Keeps the number and order of the items: one that is not a string becomes stringOr()'s fallback
// rather than being left out.
std::vector<std::string> stringsOf(const Value& v) {
    std::vector<std::string> out;
    for (const auto& item : arrayOf(v)) out.push_back(item.stringOr());
    return out;
}

// A map of the state as a JSON object; `write` makes the value of one entry.
template <class M, class F>
Dict objectOf(const M& map, F write) {
    Dict out;
    for (const auto& [key, value] : map) out.set(key, write(value));
    return out;
}

// The entries of a JSON object into a map; `read` makes the value of one entry.
template <class M, class F>
void readObject(const Value& v, M& map, F read) {
    // Anything but an object leaves the map as it was. Keys already in the map are overwritten and
    // the others stay.
    const Dict* d = v.asDict();
    if (!d) return;
    for (const auto& [key, value] : *d) map[key] = read(value);
}

// The names a faults file may use. faultFromJson refuses a name that is not listed, so a new kind
// needs a row here before a file can ask for it.
const std::pair<const char*, FakeVideoService::Fault::Kind> kFaultKinds[] = {
    {"status", FakeVideoService::Fault::Kind::Status},
    {"html", FakeVideoService::Fault::Kind::Html},
    {"invalidJson", FakeVideoService::Fault::Kind::InvalidJson},
    {"wrongShape", FakeVideoService::Fault::Kind::WrongShape},
    {"emptySuccess", FakeVideoService::Fault::Kind::EmptySuccess},
    {"delay", FakeVideoService::Fault::Kind::Delay},
    {"drop", FakeVideoService::Fault::Kind::Drop},
    {"stall", FakeVideoService::Fault::Kind::Stall},
};

}  // namespace

// Writes the sections that stateFromJson reads back, so a key renamed or added here must change
// there too. Tokens and passwords are included, which keeps a logged-in user's token valid after a
// reload. The state is read without locking, so the caller must hold the lock if a server is using
// it.
Value FakeVideoService::stateToJson(const State& s) {
    Array users;
    for (const auto& u : s.users) {
        Array teamRoles;
        // Stays a list of lists, one inner list of role names per team role; the login reply wraps
        // them differently.
        for (const auto& roles : u.teamRoles) teamRoles.push_back(strings(roles));
        users.push_back(Dict{{"username", u.username},
                             {"password", u.password},
                             {"userId", u.userId},
                             {"teamRoles", teamRoles},
                             {"token", u.token}});
    }
    auto same = [](const auto& v) { return Value(v); };
    Dict out;
    out.set("users", users);
    out.set("teams", s.teams);
    out.set("groups", objectOf(s.groups, same));
    out.set("schedules", objectOf(s.schedules, same));
    out.set("teamCategories", objectOf(s.teamCategories, same));
    out.set("gameCategories", objectOf(s.gameCategories, same));
    out.set("usage", objectOf(s.usage, same));
    out.set("hasScore", objectOf(s.hasScore, same));
    // A pair has no JSON form of its own, so it becomes an object with named scores. The casts
    // give a fixed width, as long differs between platforms.
    out.set("scores", objectOf(s.scores, [](const std::pair<long, long>& score) {
                return Value(Dict{{"ownScore", int64_t(score.first)}, {"opponentScore", int64_t(score.second)}});
            }));
    out.set("privileges", objectOf(s.privileges, same));
    out.set("statsLinks", objectOf(s.statsLinks, same));
    out.set("angleNames", objectOf(s.angleNames, same));
    out.set("playlists", objectOf(s.playlists, [](const Playlist& p) {
                return Value(Dict{{"playlistId", p.playlistId},
                                  {"name", p.name},
                                  {"categoryId", p.categoryId},
                                  {"teamId", p.teamId},
                                  {"gameId", p.gameId},
                                  {"status", p.status},
                                  {"sharedWith", strings(p.sharedWith)},
                                  {"clipIds", strings(p.clipIds)}});
            }));
    out.set("gamePlaylists", objectOf(s.gamePlaylists, same));
    out.set("clips", objectOf(s.clips, [](const Clip& c) {
                return Value(Dict{{"clipId", c.clipId},
                                  {"playlistId", c.playlistId},
                                  {"order", c.order},
                                  {"clipNumber", c.clipNumber},
                                  {"isPrivate", c.isPrivate},
                                  {"angles", Array(c.angles.begin(), c.angles.end())},
                                  {"angleIds", strings(c.angleIds)}});
            }));
    out.set("storageCredentials", s.storageCredentials);
    out.set("keysCarrySessionIdentifier", s.keysCarrySessionIdentifier);
    // The names of received log files only: their content is not part of the file.
    Array logFiles;
    for (const auto& f : s.logFiles)
        logFiles.push_back(Dict{{"field", f.field}, {"fileName", f.fileName}, {"contentType", f.contentType}});
    out.set("logFiles", logFiles);
    // Saved so that a service started from this file goes on counting instead of handing out ids
    // already in use.
    out.set("nextId", s.nextId);
    return out;
}

// Accepts partial files: a missing or misshapen section leaves its list or map empty, and nothing
// is reported. A hand-written file can thus hold just the sections a test needs.
FakeVideoService::State FakeVideoService::stateFromJson(const Value& json) {
    State s;
    Dict in = dictOf(json);
    for (const auto& item : arrayOf(in["users"])) {
        Dict u = dictOf(item);
        // Filled by position, so the values must follow the order of User's fields. The empty
        // braces stand for teamRoles, which the next loop fills.
        User user{
            u["username"].stringOr(), u["password"].stringOr(), u["userId"].stringOr(), {}, u["token"].stringOr()};
        for (const auto& roles : arrayOf(u["teamRoles"])) user.teamRoles.push_back(stringsOf(roles));
        s.users.push_back(user);
    }
    s.teams = arrayOf(in["teams"]);
    readObject(in["groups"], s.groups, arrayOf);
    readObject(in["schedules"], s.schedules, arrayOf);
    readObject(in["teamCategories"], s.teamCategories, arrayOf);
    readObject(in["gameCategories"], s.gameCategories, arrayOf);
    readObject(in["usage"], s.usage, dictOf);
    readObject(in["hasScore"], s.hasScore, [](const Value& v) { return v.boolOr(); });
    readObject(in["scores"], s.scores, [](const Value& v) {
        Dict d = dictOf(v);
        return std::pair<long, long>(long(d["ownScore"].intOr()), long(d["opponentScore"].intOr()));
    });
    readObject(in["privileges"], s.privileges, [](const Value& v) { return v.boolOr(); });
    readObject(in["statsLinks"], s.statsLinks, [](const Value& v) { return v.stringOr(); });
    readObject(in["angleNames"], s.angleNames, arrayOf);
    readObject(in["playlists"], s.playlists, [](const Value& v) {
        Dict d = dictOf(v);
        // Also filled by position: swapping two of the strings would still compile but mix up the
        // ids.
        Playlist p{d["playlistId"].stringOr(), d["name"].stringOr(),   d["categoryId"].stringOr(),
                   d["teamId"].stringOr(),     d["gameId"].stringOr(), int(d["status"].intOr()),
                   stringsOf(d["sharedWith"]), stringsOf(d["clipIds"])};
        return p;
    });
    readObject(in["gamePlaylists"], s.gamePlaylists, [](const Value& v) { return v.stringOr(); });
    readObject(in["clips"], s.clips, [](const Value& v) {
        Dict d = dictOf(v);
        // The empty braces hold the place of angles, filled below because each entry has to be
        // turned into an object.
        Clip c{d["clipId"].stringOr(),       d["playlistId"].stringOr(),  int(d["order"].intOr()),
               int(d["clipNumber"].intOr()), int(d["isPrivate"].intOr()), {},
               stringsOf(d["angleIds"])};
        for (const auto& angle : arrayOf(d["angles"])) c.angles.push_back(dictOf(angle));
        return c;
    });
    s.storageCredentials = dictOf(in["storageCredentials"]);
    // The present default is passed as the fallback, so a file without this key keeps it, as with
    // nextId below. The credentials above differ: without their key they become empty.
    s.keysCarrySessionIdentifier = in["keysCarrySessionIdentifier"].boolOr(s.keysCarrySessionIdentifier);
    for (const auto& item : arrayOf(in["logFiles"])) {
        Dict f = dictOf(item);
        // The content stays empty, since only the names and types were saved.
        s.logFiles.push_back({f["field"].stringOr(), f["fileName"].stringOr(), f["contentType"].stringOr(), {}});
    }
    s.nextId = int(in["nextId"].intOr(s.nextId));
    return s;
}

// Reads one entry of the faults file; no result means the entry is to be skipped. An entry with
// just a path applies to all methods, answers with status 500 and is used once. With "fault":
// "delay", "delayMs": 200 and "times": 3 it holds back three requests by 200 ms each.
std::optional<FakeVideoService::FileFault> FakeVideoService::faultFromJson(const Value& entry) {
    const Dict* d = entry.asDict();
    if (!d) return std::nullopt;
    Dict e = *d;
    FileFault out;
    out.method = e["method"].stringOr("*");
    out.path = e["path"].stringOr();
    if (out.path.empty()) return std::nullopt;
    std::string kind = e["fault"].stringOr("status");
    auto found =
        std::find_if(std::begin(kFaultKinds), std::end(kFaultKinds), [&](const auto& k) { return kind == k.first; });
    // An unknown name is refused rather than taken for "status", which is the default for a
    // missing name only.
    if (found == std::end(kFaultKinds)) return std::nullopt;
    out.fault.kind = found->second;
    // The default depends on the kind, so the kind has to be settled first: 500 for a status
    // fault, 200 for the others.
    out.fault.status = int(e["status"].intOr(out.fault.kind == Fault::Kind::Status ? 500 : 200));
    out.fault.delay = std::chrono::milliseconds(e["delayMs"].intOr(0));
    out.times = int(e["times"].intOr(1));
    return out;
}

}  // namespace korvel
