#include "StoreFixture.h"

#include <cstdlib>
#include <system_error>

#include "Platform/RunLoop.h"

namespace fs = std::filesystem;

StoreFixture::StoreFixture() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        hadDataHome_ = true;
        oldDataHome_ = old;
    }
    std::string tmpl = (fs::temp_directory_path() / "korvel-store-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    dataHome_ = made ? fs::path(made) : fs::temp_directory_path() / "korvel-store";
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    reopen();
}

StoreFixture::~StoreFixture() {
    close();
    std::error_code ec;
    fs::remove_all(dataHome_, ec);
    if (hadDataHome_)
        setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

void StoreFixture::settle() const {
    if (!coreData_ || !coreData_->hasStore()) return;
    coreData_->privateMasterManagedObjectContext()->queue()->sync([] {});
    RunLoop::runUntilIdle();
    coreData_->privateMasterManagedObjectContext()->queue()->sync([] {});
}

void StoreFixture::close() {
    RunLoop::runUntilIdle();
    KorvelCoreData::replaceSharedInstance(nullptr);
    coreData_.reset();
    RunLoop::runUntilIdle();
}

void StoreFixture::reopen() {
    close();
    coreData_ = KorvelCoreData::createInDirectory(applicationFolder());
    KorvelCoreData::replaceSharedInstance(coreData_);
}
