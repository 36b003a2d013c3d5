#include "Pipeline/ImportNotices.h"

#include "Platform/NotificationCenter.h"

namespace ImportNotices {

void postFileCopyProgress(const std::string& videoFile, double bytesCopied) {
    NotificationCenter::defaultCenter().post(kFileCopyProgress, Dict{{"bytesCopied", bytesCopied}, {"videoFile", videoFile}});
}

void postPreparationDidError() { NotificationCenter::defaultCenter().post(kPreparationDidError); }

}  // namespace ImportNotices
