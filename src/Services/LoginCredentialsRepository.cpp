/*
 * Runs one login request and reports its outcome through the caller's callbacks. Missing
 * credentials fail before the client is called; otherwise the reply becomes no user, a failed
 * login or a user record. Either callback may be empty, so each is tested before it is called.
 */
#include "Services/LoginCredentialsRepository.h"

#include "Services/LoginEnvironment.h"
#include "Utils/KorvelClient.h"

namespace korvel {

void LoginCredentialsRepository::findUser(const std::optional<std::string>& username,
                                          const std::optional<std::string>& password, Success success,
                                          Failure failure) {
    using namespace LoginCredentialsRepositoryError;
    // The failure runs before findUser returns. Only an unset value stops the request; an empty
    // string is passed on.
    if (!username || !password) {
        if (failure) failure(Error(Domain, MissingCredentials, "The user name or the password is missing."));
        return;
    }
    KorvelClient::sharedInstance()->login(
        *username, *password,
        [success, failure](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
            if (!reply) {
                if (success) success(std::nullopt);
                return;
            }
            const Dict* d = reply->asDict();
            if (!d) {
                // JSON of another shape is a failed login, not a user without roles.
                if (failure)
                    failure(Error(KorvelClientError::Domain, KorvelClientError::UnexpectedReply,
                                  "The service's reply is not a login object.", Dict{{"URL", "/api/v2/login"}}));
                return;
            }
            if (success) success(UserDto::initWithDictionary(*d));
        },
        [failure](const KorvelClient::TaskPtr&, const Error& e) {
            if (!failure) return;
            // Reachability is asked when the failure arrives, not when the request is sent. With
            // the network down, the client's own error is dropped and the caller sees only
            // NoConnection.
            if (LoginEnvironment::shared()->isNetworkReachable())
                failure(e);
            else
                failure(Error(Domain, NoConnection, "No internet connection."));
        });
}

}  // namespace korvel
