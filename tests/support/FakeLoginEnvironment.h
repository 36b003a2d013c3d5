#pragma once
// A login environment held in memory: the stored user name and id, and whether the network
// counts as reachable, set directly by the test. Not thread-safe; used on the test's thread.
#include <optional>
#include <string>

#include "Services/LoginEnvironment.h"

namespace korvel {

class FakeLoginEnvironment : public LoginEnvironment {
public:
    std::optional<std::string> userName() override { return name; }
    void setUserName(const std::optional<std::string>& n) override { name = n; }
    std::optional<std::string> userId() override { return id; }
    void setUserId(const std::optional<std::string>& i) override { id = i; }
    bool isNetworkReachable() override { return reachable; }

    std::optional<std::string> name, id;
    bool reachable = true;
};

}  // namespace korvel
