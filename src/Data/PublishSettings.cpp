#include "Data/PublishSettings.h"

#include "Data/Project.h"

namespace korvel {

KORVEL_TO_ONE_IMPL(PublishSettings, Project, project, Project)

void PublishSettings::setSchoolId(const std::optional<std::string>& schoolId) {
    auto old = this->schoolId();
    if (old && schoolId && *old == *schoolId) return;
    if (old == schoolId) {
        announce("schoolId");  // an empty value is always replaced with an announcement
        return;
    }
    setStringValue("schoolId", schoolId);
}

}  // namespace korvel
