#pragma once
// A whole publish through korvel-probe: the fake video service (handing out moto's temporary
// credentials), moto as S3 and a project imported by `korvel-probe import` from three short
// clips made with ffmpeg. The probe runs as a child that the test may kill at any moment.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeVideoService.h"
#include "support/MediaFixtures.h"
#include "support/MotoServer.h"

namespace korvel::test {

class PublishEndToEnd {
public:
    static constexpr const char* kBucket = "korvel-e2e";

    PublishEndToEnd();
    ~PublishEndToEnd();
    // False (with the reason) when moto is missing or the import failed.
    bool ready(std::string* why) const;

    struct Run {
        int exitStatus = -1;
        int signal = 0;
        std::string standardOutput, standardError;
        nlohmann::json result() const;
    };
    // Runs `korvel-probe publish` to its end, or until kill(stderr so far) says to stop it
    // with SIGKILL (checked at every line of its standard error and every 20 ms).
    Run publish(const std::function<bool(const std::string& standardError)>& kill = {}, int signal = 9);

    // Processes (other than the test) whose command line names the data folder.
    std::vector<int> processesUsingData() const;

    // The checks of a complete publish: one playlist at status 2, shared with the group,
    // three clips in order each with one angle whose files are in moto byte for byte. After
    // `kills` SIGKILLs, the orphans such a kill can leave are allowed (never with anything
    // attached to them).
    void expectCompletePublish(const Run& run, size_t kills = 0);

    FakeVideoService service;
    std::unique_ptr<MotoServer> moto;
    MediaTempDir root{"korvel-publish-e2e"};
    std::string data;
    std::string passwordFile;
    std::string probe;
    std::string importError;
};

// The hex MD5 of a file's bytes.
std::string fileMd5(const std::string& path);

}  // namespace korvel::test
