// korvel-fake-service: the tests' fake video service as a program, for walking the whole
// road by hand (scripts/demo) and for the window tests that drive the real application.
//
//   korvel-fake-service [--state FILE] [--faults FILE] [--game-day YYYY-MM-DD]
//                       [--bucket NAME] [--moto URL --moto-ca FILE | --no-moto]
//
// It listens over TLS on 127.0.0.1 (a port the system picks) with a certificate of a
// throw-away CA, and runs until SIGINT or SIGTERM. Its state is the one of the tests'
// fake: loaded from --state when that file exists (else the standard data, with a game on
// --game-day), and written back to it after every request. --faults names a JSON list of
// per-route faults, read again whenever it changes. Uploads go to a moto_server it starts
// on loopback (or to the one at --moto, which must be fresh: started with TLS that --moto-ca
// vouches for and INITIAL_NO_AUTH_ACTION_COUNT=4, as MotoServer starts it, and not prepared
// yet), with temporary credentials minted there, in bucket --bucket; with --no-moto the
// credentials are made up and uploads fail.
//
// Once it listens it prints one JSON line on standard output: {"service", "caFile",
// "storageEndpoint", "bucket", "username", "password", "state"}; the same in words goes to
// standard error.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Value.h"
#include "support/FakeVideoService.h"
#include "support/MotoServer.h"

using namespace korvel;

namespace {

struct Options {
    std::string stateFile, faultsFile, gameDay, bucket = "korvel-demo", motoURL, motoCa;
    bool moto = true;
};

int usage() {
    std::fprintf(stderr, "usage: korvel-fake-service [--state FILE] [--faults FILE] [--game-day YYYY-MM-DD]\n"
                         "                           [--bucket NAME] [--moto URL --moto-ca FILE | --no-moto]\n");
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--state")
            ok = next(o.stateFile);
        else if (arg == "--faults")
            ok = next(o.faultsFile);
        else if (arg == "--game-day")
            ok = next(o.gameDay) && o.gameDay.size() == 10;
        else if (arg == "--bucket")
            ok = next(o.bucket);
        else if (arg == "--moto")
            ok = next(o.motoURL);
        else if (arg == "--moto-ca")
            ok = next(o.motoCa);
        else if (arg == "--no-moto")
            o.moto = false;
        else
            ok = false;
        if (!ok) return std::nullopt;
    }
    if (o.motoURL.empty() != o.motoCa.empty()) return std::nullopt;
    return o;
}

std::optional<FakeVideoService::State> loadState(const std::string& file) {
    if (file.empty()) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = Value::parseJson(text);
    if (!json || !json->asDict()) throw std::runtime_error(file + " is not a JSON object");
    return FakeVideoService::stateFromJson(*json);
}

// A game of the current season on the given day (no categories, so it is listed under
// Game Footage): the recording day's game of a walk through the road.
void addGameOn(FakeVideoService::State& s, const std::string& day) {
    s.schedules["t1/s13"].push_back(Dict{{"name", "Home Opener"},
                                         {"gameId", "game-day"},
                                         {"opponent", "Central"},
                                         {"isHome", true},
                                         {"date", day + "T18:00:00"}});
    s.gameCategories["game-day"] = Array{Dict{{"name", "Game Footage"}, {"categoryId", "c-gf"}, {"classification", 4}}};
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) return usage();
    // Blocked before any thread starts, so that every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        FakeVideoService service;
        std::unique_ptr<MotoServer> moto;
        if (options->moto) {
            moto = options->motoURL.empty() ? std::make_unique<MotoServer>(service.certificates())
                                            : std::make_unique<MotoServer>(options->motoURL, options->motoCa);
        }
        auto stored = loadState(options->stateFile);
        if (stored) {
            service.withState([&](FakeVideoService::State& s) { s = *stored; });
        } else {
            service.seedStandardData();
            if (!options->gameDay.empty())
                service.withState([&](FakeVideoService::State& s) { addGameOn(s, options->gameDay); });
        }
        // The real service refuses every call but the login without a session.
        service.setRequireToken(true);
        if (moto) {
            // Fresh credentials on every start (moto keeps nothing between runs); a state
            // loaded from a file points at this server's bucket from here on.
            auto credentials = moto->prepare(options->bucket);
            service.withState([&](FakeVideoService::State& s) {
                s.storageCredentials.set("accessKey", credentials.accessKey);
                s.storageCredentials.set("secretKey", credentials.secretKey);
                s.storageCredentials.set("sessionToken", credentials.sessionToken);
                s.storageCredentials.set("destinationBucket", options->bucket);
            });
        }
        if (!options->stateFile.empty()) service.setStateFile(options->stateFile);
        if (!options->faultsFile.empty()) service.setFaultsFile(options->faultsFile);

        std::string username, password;
        service.withState([&](FakeVideoService::State& s) {
            if (!s.users.empty()) username = s.users.front().username, password = s.users.front().password;
        });
        std::string storage = moto ? moto->endpointURL() : "";
        Dict line{{"service", service.host()},  {"caFile", service.caFile().string()},
                  {"storageEndpoint", storage}, {"bucket", options->bucket},
                  {"username", username},       {"password", password},
                  {"state", options->stateFile}};
        std::cout << Value(line).toJsonText().value_or("{}") << std::endl;
        std::fprintf(stderr,
                     "The fake video service listens at https://%s (trust %s).\n"
                     "Storage: %s, bucket %s.\n"
                     "Log in as \"%s\" with the password \"%s\".\n",
                     service.host().c_str(), service.caFile().c_str(), storage.empty() ? "none" : storage.c_str(),
                     options->bucket.c_str(), username.c_str(), password.c_str());
        int signal = 0;
        sigwait(&stop, &signal);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvel-fake-service: %s\n", e.what());
        return 1;
    }
}
