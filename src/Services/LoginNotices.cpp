/*
 * Sends the login and logout notices through a notification center by name alone. The matching
 * read function returns a notice only for its own name, and none otherwise; no data travels with
 * the name.
 */
#include "Services/LoginNotices.h"

namespace korvel {

namespace LoginNotices {

void post(const UserLoginInfoStored&, NotificationCenter& center) {
    center.post(Notice::LoginServiceUserLoginInfoStored);
}

std::optional<UserLoginInfoStored> readUserLoginInfoStored(const Notification& notification) {
    if (notification.name != Notice::LoginServiceUserLoginInfoStored) return std::nullopt;
    return UserLoginInfoStored{};
}

void post(const UserLogout&, NotificationCenter& center) { center.post(Notice::LoginServiceUserLogout); }

std::optional<UserLogout> readUserLogout(const Notification& notification) {
    if (notification.name != Notice::LoginServiceUserLogout) return std::nullopt;
    return UserLogout{};
}

}  // namespace LoginNotices

}  // namespace korvel
