#pragma once
// A fresh project store per test: a temporary data folder (XDG_DATA_HOME points at it), a
// store stack built on it and installed as the shared one. Destroying the fixture drains
// the main queue, drops the stack and removes the folder.
#include <filesystem>
#include <memory>
#include <string>

#include "Data/KorvelCoreData.h"

class StoreFixture {
public:
    StoreFixture();
    ~StoreFixture();
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    // $XDG_DATA_HOME of the test.
    const std::filesystem::path& dataHome() const { return dataHome_; }
    // The application folder inside it, where the store file lies.
    std::filesystem::path applicationFolder() const { return dataHome_ / "Korvel Velmoor"; }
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

private:
    std::filesystem::path dataHome_;
    std::string oldDataHome_;
    bool hadDataHome_ = false;
    std::shared_ptr<KorvelCoreData> coreData_;
};
