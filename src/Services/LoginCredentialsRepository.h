#pragma once
// Sends the login request and turns its reply into a user record.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "ServiceRecords/UserDto.h"

namespace korvel {

namespace LoginCredentialsRepositoryError {
inline constexpr const char* Domain = "LoginCredentialsRepository";
inline constexpr long NoConnection = 102;        // the request failed while the network is down
inline constexpr long MissingCredentials = 103;  // nothing was sent
}  // namespace LoginCredentialsRepositoryError

class LoginCredentialsRepository {
public:
    using Success = std::function<void(const std::optional<UserDto>& user)>;
    using Failure = std::function<void(const Error& error)>;
    // Success with none when the service answered with an empty reply.
    void findUser(const std::optional<std::string>& username, const std::optional<std::string>& password,
                  Success success, Failure failure);
};

}  // namespace korvel
