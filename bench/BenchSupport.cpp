/*
 * Points the process at a scratch folder and swaps in an empty project store; the benchmarks do
 * the two in that order.
 */
#include "BenchSupport.h"

#include <cstdlib>
#include <system_error>

#include "Data/KorvelCoreData.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

namespace korvel::bench {

namespace fs = std::filesystem;

void pointDataFoldersAt(const fs::path& root) {
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, root.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
}

void openFreshProjectStore() {
    const fs::path app = ApplicationHelper::applicationFilesDirectory();
    std::error_code ec;
    fs::remove_all(app, ec);
    // Errors from the removal are dropped in ec, but a failure to create the folder throws.
    fs::create_directories(app);
    KorvelCoreData::setSharedInstanceForTesting(KorvelCoreData::createInDirectory(app));
}

}  // namespace korvel::bench
