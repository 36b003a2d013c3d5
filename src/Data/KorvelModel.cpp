/*
 * Builds the description of the project store: entities, attributes, defaults, relationships and
 * delete rules, with a factory that makes the C++ object of each concrete entity. Small helpers
 * fill the records, entities() lists them, and model() turns the list into one shared object model
 * on first use. A project owns its clips, files and publish settings, a clip its encoded videos
 * and thumbnails, and a published file its credentials, so deletes cascade down that tree. The
 * entity accessors look values up by these same strings, so a name must change in both places.
 */
#include "Data/KorvelModel.h"

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"

namespace korvel {

namespace {
using A = AttributeType;

// Without a default the value starts empty, as for the strings and dates below, whose accessors
// return optionals.
AttributeDescription attr(const char* name, AttributeType type, Value defaultValue = {}) {
    return {name, type, std::move(defaultValue), false};
}
// The trailing true keeps the value out of the store file, so it is gone after a restart and
// readers must cope with its absence.
AttributeDescription transientAttr(const char* name, AttributeType type) { return {name, type, {}, true}; }

// The two flags are to-many and ordered, both false here. The inverse names the matching
// relationship on the destination entity, as clips and project name each other.
RelationshipDescription toOne(const char* name, const char* destination, const char* inverse,
                              DeleteRule rule = DeleteRule::Nullify) {
    return {name, destination, inverse, false, false, rule};
}
// The rule has no default: a to-many relationship has to state what happens to its objects when
// the owner goes.
RelationshipDescription toMany(const char* name, const char* destination, const char* inverse, DeleteRule rule,
                               bool ordered = false) {
    return {name, destination, inverse, true, ordered, rule};
}

// An empty parent makes a root entity; the abstract one passes a null factory because only its
// children are instantiated.
EntityDescription entity(const char* name, const char* parent, bool isAbstract,
                         std::vector<AttributeDescription> attributes,
                         std::vector<RelationshipDescription> relationships,
                         std::function<std::shared_ptr<ManagedObject>()> factory) {
    EntityDescription e;
    e.name = name;
    e.parent = parent;
    e.isAbstract = isAbstract;
    e.attributes = std::move(attributes);
    e.relationships = std::move(relationships);
    e.factory = std::move(factory);
    return e;
}

// T must be complete here, which is why the entity headers are included above.
template <class T>
std::function<std::shared_ptr<ManagedObject>()> factory() {
    return [] { return std::make_shared<T>(); };
}

// Version history of the schema. Adding an attribute or an entity needs only a new
// version number: the missing columns and tables are added when an older file opens.
// Steps that move or convert stored values go into the list of migrations.
constexpr int kModelVersion = 1;

std::vector<EntityDescription> entities() {
    std::vector<EntityDescription> list;
    // Clips are the one ordered relationship, since their position is the review and publish order
    // and also gives the clip number.
    list.push_back(entity(
        "Project", "", false,
        {attr("progressState", A::Int16, 0), attr("videoSourceType", A::Int16, 0), attr("directory", A::String),
         attr("sessionId", A::String), attr("initialClipCount", A::Int16, 0), attr("splitClipCount", A::Int16, 0),
         attr("combinedClipCount", A::Int16, 0), attr("deletedClipCount", A::Int16, 0),
         attr("preparingTime", A::Double, 0.0), attr("encodingTime", A::Double, 0.0),
         attr("uploadingTime", A::Double, 0.0), attr("publishStartDate", A::Date), attr("publishEndDate", A::Date)},
        {toMany("clips", "VideoClip", "project", DeleteRule::Cascade, true),
         toMany("files", "VideoFile", "project", DeleteRule::Cascade),
         toOne("publishSettings", "PublishSettings", "project", DeleteRule::Cascade)},
        factory<Project>()));
    // fileSize is Int64 because video files can pass the 32-bit limit: 5,000,000,000 bytes is more
    // than 4,294,967,295. The project link keeps the default Nullify, so deleting a file leaves
    // its project in place.
    list.push_back(entity(
        "VideoFile", "", false,
        {attr("fullName", A::String), attr("fileSize", A::Int64, 0), attr("duration", A::Double, 0.0),
         attr("frameRate", A::Double, 0.0), attr("width", A::Int16, 0), attr("height", A::Int16, 0),
         attr("aspectRatio", A::Double, 0.0), attr("hasAudio", A::Bool, false), attr("hasVideo", A::Bool, false),
         attr("recordingDate", A::Date), attr("fileModifiedDate", A::Date), attr("usedFileDate", A::Bool, false)},
        // Clips taken out of their project stay with their file until the file goes.
        {toMany("clips", "VideoClip", "file", DeleteRule::Cascade), toOne("project", "Project", "files")},
        factory<VideoFile>()));
    // A clip hangs under both its file and its project, and deleting either one cascades to it.
    // Deleting the clip itself leaves both of them alone.
    list.push_back(
        entity("VideoClip", "", false,
               {attr("markIn", A::Double, 0.0), attr("markOut", A::Double, 0.0), attr("isFullFile", A::Bool, false),
                attr("sourceType", A::Int16, 0), attr("recordingDate", A::Date), attr("flagged", A::Bool, false),
                attr("viewed", A::Bool, false), attr("playing", A::Bool, false), attr("isMouseOver", A::Bool, false),
                attr("hasBeenReviewed", A::Bool, false), attr("korvelClipId", A::String),
                attr("korvelClipAngleId", A::String)},
               {toOne("file", "VideoFile", "clips"), toOne("project", "Project", "clips"),
                toMany("encodedVideos", "EncodedVideo", "clip", DeleteRule::Cascade),
                toMany("thumbnails", "Thumbnail", "clip", DeleteRule::Cascade)},
               factory<VideoClip>()));
    // Holds what both kinds share, so a credentials record can point at either through its one
    // file relationship.
    list.push_back(
        entity("PublishedFile", "", true,
               {attr("fileName", A::String), attr("contentType", A::String), attr("publishState", A::Int16, 0)},
               // Each kind declares its own clip, the inverse of its own list on the clip.
               {toOne("uploadInfo", "S3SingleFileCredentials", "file", DeleteRule::Cascade)}, nullptr));
    list.push_back(
        entity("EncodedVideo", "PublishedFile", false,
               {attr("quality", A::Int16, 0), attr("fileSize", A::Int64, 0), attr("hasAudio", A::Bool, false)},
               {toOne("clip", "VideoClip", "encodedVideos")}, factory<EncodedVideo>()));
    list.push_back(entity("Thumbnail", "PublishedFile", false,
                          {attr("width", A::Int16, 0), attr("height", A::Int16, 0)},
                          {toOne("clip", "VideoClip", "thumbnails")}, factory<Thumbnail>()));
    list.push_back(entity("PublishSettings", "", false,
                          {attr("teamId", A::String),
                           attr("sportId", A::String),
                           attr("isExchangeOnly", A::Bool, false),
                           attr("seasonId", A::String),
                           attr("seasonName", A::String),
                           attr("gameId", A::String),
                           attr("gameName", A::String),
                           attr("categoryId", A::String),
                           attr("categoryName", A::String),
                           attr("categoryType", A::Int16, 0),
                           attr("playlistId", A::String),
                           attr("playlistName", A::String),
                           attr("sharedPlaylist", A::Bool, false),
                           attr("shareGroupId", A::String),
                           attr("angleName", A::String),
                           attr("bucket", A::String),
                           attr("contentServerId", A::Int16, 0),
                           attr("serverDirectory", A::String),
                           attr("isStorageUsageAuthorized", A::Bool, false),
                           attr("showStatsSheet", A::Bool, false),
                           attr("statsUrl", A::String),
                           attr("schoolId", A::String)},
                          {toOne("project", "Project", "publishSettings")}, factory<PublishSettings>()));
    // The two transient values vanish on restart while accessKey and timeout survive, so a
    // reloaded record can be unexpired and still unusable; PublishedFile::credentialsUsable checks
    // for both.
    list.push_back(entity("S3SingleFileCredentials", "", false,
                          {attr("accessKey", A::String), transientAttr("secretKey", A::String),
                           transientAttr("sessionToken", A::String), attr("fileKey", A::String),
                           attr("sessionIdentifier", A::String), attr("timeout", A::Date)},
                          {toOne("file", "PublishedFile", "uploadInfo")}, factory<S3SingleFileCredentials>()));
    return list;
}
}  // namespace

const ObjectModel& KorvelModel::model() {
    // Built on the first call and then shared; a function-local static is initialised once even
    // when several threads arrive together.
    static const ObjectModel model(kName, kModelVersion, entities());
    return model;
}

const ObjectModel* KorvelModel::modelNamed(const std::string* name) {
    // The text is compared, case included, so "korvel" finds no model.
    if (!name || *name == kName) return &model();
    return nullptr;
}

}  // namespace korvel
