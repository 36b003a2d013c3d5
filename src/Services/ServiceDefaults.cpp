/*
 * Supplies the login code with its environment: the stored user name and id come from the
 * preferences, reachability from the network monitor. The shared environment is made on first use
 * and kept in one mutex-guarded slot.
 */
#include "Services/ServiceDefaults.h"

#include "Platform/Mutex.h"
#include "Services/LoginEnvironment.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace {

class PreferencesLoginEnvironment : public LoginEnvironment {
public:
    std::optional<std::string> userName() override { return PreferenceController::userName(); }
    void setUserName(const std::optional<std::string>& name) override { PreferenceController::setUserName(name); }
    std::optional<std::string> userId() override { return PreferenceController::userId(); }
    void setUserId(const std::optional<std::string>& id) override { PreferenceController::setUserId(id); }
    bool isNetworkReachable() override { return NetworkMonitor::sharedInstance().isNetworkReachable(); }
};

Mutex environmentMutex;
// Holds either a test's environment or the default one, whichever was put there first or last set.
// Setting it to null makes the next shared() call build a new default.
std::shared_ptr<LoginEnvironment> environmentOverride GUARDED_BY(environmentMutex);

}  // namespace

namespace serviceDefaults {

std::shared_ptr<LoginEnvironment> makeLoginEnvironment() { return std::make_shared<PreferencesLoginEnvironment>(); }

}  // namespace serviceDefaults

std::shared_ptr<LoginEnvironment> LoginEnvironment::shared() {
    // Check and creation happen under one lock, so two threads calling first at the same time get
    // the same object.
    MutexLock lock(environmentMutex);
    if (!environmentOverride) environmentOverride = serviceDefaults::makeLoginEnvironment();
    return environmentOverride;
}

void LoginEnvironment::setSharedInstanceForTesting(std::shared_ptr<LoginEnvironment> environment) {
    MutexLock lock(environmentMutex);
    environmentOverride = std::move(environment);
}

}  // namespace korvel
