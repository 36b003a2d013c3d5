/*
 * Expands the relationship macros with the headers of both related classes included.
 */
#include "Data/VideoFile.h"

#include "Data/Project.h"
#include "Data/VideoClip.h"

namespace korvel {

KORVEL_TO_MANY_IMPL(VideoFile, VideoClip, clips, Clips)
KORVEL_TO_ONE_IMPL(VideoFile, Project, project, Project)

}  // namespace korvel
