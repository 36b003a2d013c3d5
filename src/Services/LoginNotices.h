#pragma once
// The notices of the login, in the form ImportNotices.h describes.
#include <optional>

#include "Platform/NotificationCenter.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace LoginNotices {

// Notice::LoginServiceUserLoginInfoStored, no object: a login through the sheet has been
// stored (its observers run before the session token is set).
struct UserLoginInfoStored {};
void post(const UserLoginInfoStored& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<UserLoginInfoStored> readUserLoginInfoStored(const Notification& notification);

// Notice::LoginServiceUserLogout, no object: the stored login has been cleared.
struct UserLogout {};
void post(const UserLogout& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<UserLogout> readUserLogout(const Notification& notification);

}  // namespace LoginNotices

}  // namespace korvel
