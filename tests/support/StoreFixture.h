#pragma once
// A fresh project store per test: a temporary XDG sandbox, a store stack built in its
// application folder and installed as the shared one. Destroying the fixture drains the
// main queue, drops the stack and then the sandbox.
#include <filesystem>
#include <memory>
#include <string>

#include "Data/KorvelCoreData.h"
#include "Platform/Store/ObjectModel.h"
#include "support/XdgSandbox.h"

namespace korvel {

class StoreFixture {
public:
    StoreFixture();
    ~StoreFixture();
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    // $XDG_DATA_HOME of the test.
    std::filesystem::path dataHome() const { return xdg_.root() / "data"; }
    // The application folder inside it, where the store file lies.
    std::filesystem::path applicationFolder() const { return dataHome() / "Korvel Velmoor"; }
    std::filesystem::path storeFile() const { return applicationFolder() / KorvelCoreData::kStoreFilename; }

    const std::shared_ptr<KorvelCoreData>& coreData() const { return coreData_; }
    // Saves nothing: drops the stack (waiting for its master's pending write) and opens the
    // file again, as a restart would, installing the new stack as the shared one.
    void reopen();
    // Drops the stack without making a new one.
    void close();
    // Waits until the master has written everything scheduled so far and the main queue
    // has run the merges queued so far.
    void settle() const;
    // Saves a project of loose files kept in `folder`, creating the folder and its Video
    // folder, and returns its id.
    ObjectId makeFilesProject(const std::filesystem::path& folder);

private:
    XdgSandbox xdg_;
    std::shared_ptr<KorvelCoreData> coreData_;
};

}  // namespace korvel
