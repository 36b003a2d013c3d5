/*
 * Reads media facts through the MediaInfo C interface, and holds the UTF-8 decoder that feeds it.
 * Each call into the library first installs a UTF-8 locale for the calling thread and puts the old
 * one back on return. Paths and parameter names are decoded to wide strings on the way in. A path
 * that is not valid UTF-8 is opened here instead and handed over as a descriptor path, so that
 * descriptor must outlive the library's use of the file.
 */
#include "VideoInfo/MediaInfoSource.h"

#include <clocale>
#include <string>

#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <unistd.h>

#include <MediaInfoDLL/MediaInfoDLL_Static.h>

#include "Utils/HexCompare.h"

namespace korvel {

namespace {

// The library turns wide paths into bytes for open() through the C library's multibyte
// conversion, which follows LC_CTYPE. In the "C" locale a name such as "Spiel_München.mpg"
// does not convert and the file does not open, so every call into the library runs with a
// UTF-8 character locale installed for the calling thread (uselocale), leaving the
// process's own locale alone.
locale_t utf8Locale() {
    // Made once, on first use, and kept for the life of the process. Systems differ in which of
    // these names they have, so the first that loads wins; with none the result is zero and calls
    // run in the thread's current locale.
    static locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(0));
            if (l) return l;
        }
        return locale_t(0);
    }();
    return loc;
}

// Installs the locale for one scope. previous_ stays zero when there was no locale to install, and
// the destructor then leaves the thread alone.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() {
        if (locale_t l = utf8Locale()) previous_ = uselocale(l);
    }
    ~ScopedUtf8Locale() {
        if (previous_) uselocale(previous_);
    }
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    locale_t previous_ = locale_t(0);
};

MediaInfo_stream_C streamKind(MediaStreamKind kind) {
    switch (kind) {
    case MediaStreamKind::General: return MediaInfo_Stream_General;
    case MediaStreamKind::Video: return MediaInfo_Stream_Video;
    case MediaStreamKind::Audio: return MediaInfo_Stream_Audio;
    }
    return MediaInfo_Stream_General;
}

}  // namespace

// The lead byte gives the length and the first bits, and each following byte adds six more: C3 BC
// gives 0x03, then 0x03 << 6 | 0x3C = 0xFC, "ü". A bad sequence yields one U+FFFD and skips one
// byte only, so decoding picks up again at the next valid lead byte.
std::wstring wideStringFromUtf8(const std::string& text) {
    static_assert(sizeof(wchar_t) == 4, "the library's wide strings are 32-bit here");
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        // Tested before the following bytes are read, so a sequence cut off at the end of the text
        // never reads past it.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (s[i + k] & 0x3F);
        }
        // The smallest code point that needs each length, indexed by len. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        out += wchar_t(c);
        i += len;
    }
    return out;
}

MediaInfoLibrary::MediaInfoLibrary() {
    ScopedUtf8Locale locale;
    handle_ = MediaInfo_New();
}

MediaInfoLibrary::~MediaInfoLibrary() {
    if (handle_) {
        ScopedUtf8Locale locale;
        MediaInfo_Close(handle_);
        MediaInfo_Delete(handle_);
    }
    // Closed after the library has let go of the file, which it may be reading through this
    // descriptor.
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Compares counts, so a genuine U+FFFD in the text does not make it invalid: "a" followed by the
// byte FF gives one replacement and no real one, hence false.
bool isValidUtf8(const std::string& text) {
    std::wstring wide = wideStringFromUtf8(text);
    // Every invalid sequence became U+FFFD; a real U+FFFD is three bytes EF BF BD.
    size_t replacements = 0, real = 0;
    for (wchar_t c : wide)
        if (c == wchar_t(0xFFFD)) ++replacements;
    for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3)) ++real;
    return replacements == real;
}

bool MediaInfoLibrary::open(const std::string& path) {
    if (!handle_) return false;
    ScopedUtf8Locale locale;
    std::string reachable = path;
    if (!isValidUtf8(path)) {
        // A descriptor left from an earlier open is closed first, or it would leak when the member
        // is overwritten.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor_ < 0) return false;
        reachable = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    std::wstring wide = wideStringFromUtf8(reachable);
    return MediaInfo_Open(handle_, wide.c_str()) != 0;
}

std::string MediaInfoLibrary::get(MediaStreamKind kind, const std::string& parameter) {
    if (!handle_) return {};
    ScopedUtf8Locale locale;
    std::wstring wide = wideStringFromUtf8(parameter);
    const wchar_t* text =
        MediaInfo_Get(handle_, streamKind(kind), 0, wide.c_str(), MediaInfo_Info_Text, MediaInfo_Info_Name);
    return HexCompare::stringWithWCharString(text);
}

size_t MediaInfoLibrary::count(MediaStreamKind kind) {
    if (!handle_) return 0;
    ScopedUtf8Locale locale;
    // A stream number of -1 asks the library for the number of streams of this kind.
    return MediaInfo_Count_Get(handle_, streamKind(kind), size_t(-1));
}

}  // namespace korvel
