#pragma once
// What a login reads and writes, held by the test for its scope: an in-memory login
// environment, a keychain whose stored-password lookups wait for release(), a fresh login
// service and, when asked, the application's service session installed in the client. The
// destructor lets any waiting lookup go, runs the main queue dry and puts every shared
// instance back. The client itself is the test's (makeClientFor).
// Thread-safety: made and destroyed on the test's main thread.
#include <memory>

#include "Platform/Keychain.h"
#include "Platform/RunLoop.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"
#include "Workflow/ServiceSession.h"
#include "support/FakeLoginEnvironment.h"
#include "support/GatedKeychain.h"

namespace korvel {

struct ScopedLoginWorld {
    enum class Session { None, Installed };

    explicit ScopedLoginWorld(Session withSession = Session::Installed) {
        LoginEnvironment::setSharedInstanceForTesting(env);
        Keychain::setSharedInstanceForTesting(keychain);
        LoginService::setSharedInstanceForTesting(std::make_shared<LoginService>());
        if (withSession == Session::Installed) session = ServiceSession::install();
    }
    ~ScopedLoginWorld() {
        keychain->release();
        RunLoop::runUntilIdle();
        if (session) KorvelClient::setSessionRenewer(nullptr);
        LoginEnvironment::setSharedInstanceForTesting(nullptr);
        Keychain::setSharedInstanceForTesting(nullptr);
        LoginService::setSharedInstanceForTesting(nullptr);
    }
    ScopedLoginWorld(const ScopedLoginWorld&) = delete;
    ScopedLoginWorld& operator=(const ScopedLoginWorld&) = delete;

    // The seeded coach's user name in the preferences and password in the keychain.
    void storeCoachCredentials() {
        env->name = "coach";
        keychain->setPassword(kKeychainServiceName, "coach", "secret");
    }

    std::shared_ptr<FakeLoginEnvironment> env = std::make_shared<FakeLoginEnvironment>();
    std::shared_ptr<GatedKeychain> keychain = std::make_shared<GatedKeychain>();
    std::shared_ptr<ServiceSession> session;
};

}  // namespace korvel
