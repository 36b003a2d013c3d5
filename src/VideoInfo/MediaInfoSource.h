#pragma once
// The texts of the MediaInfo library that the default reader asks for, behind an
// interface so that tests can give the library's odd answers (decimal commas, missing
// frame rates) without a file that makes the library say so.
#include <cstddef>
#include <memory>
#include <string>

namespace korvel {

enum class MediaStreamKind { General, Video, Audio };

class MediaInfoSource {
public:
    virtual ~MediaInfoSource() = default;
    // The text of parameter of the first stream of kind (stream 0, Info_Text, searched by
    // name); empty when the library has none.
    virtual std::string get(MediaStreamKind kind, const std::string& parameter) = 0;
    // The number of streams of kind.
    virtual size_t count(MediaStreamKind kind) = 0;
};

// The library itself, through its plain function interface: one handle per reading,
// deleted with this object.
class MediaInfoLibrary : public MediaInfoSource {
public:
    MediaInfoLibrary();
    ~MediaInfoLibrary() override;
    MediaInfoLibrary(const MediaInfoLibrary&) = delete;
    MediaInfoLibrary& operator=(const MediaInfoLibrary&) = delete;

    // Opens path (a UTF-8 path, handed over as a 32-bit wide string); the result says
    // whether the library recognised the file. Non-ASCII names need a UTF-8 character
    // locale inside the library, which this sets for the calling thread only. A name that
    // is no valid UTF-8 (Linux names are bytes) cannot travel as a wide string: the file is
    // opened here and the library reads it through /proc/self/fd/N.
    bool open(const std::string& path);

    std::string get(MediaStreamKind kind, const std::string& parameter) override;
    size_t count(MediaStreamKind kind) override;

private:
    void* handle_ = nullptr;
    int descriptor_ = -1;  // the file opened for a name that is no valid UTF-8
};

// Whether text is valid UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(const std::string& text);

// UTF-8 to a 32-bit wide string (invalid sequences become U+FFFD), for the library's
// wchar_t interface.
std::wstring wideStringFromUtf8(const std::string& text);

}  // namespace korvel
