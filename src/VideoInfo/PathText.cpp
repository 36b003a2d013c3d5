#include "VideoInfo/PathText.h"

namespace korvel {

namespace pathtext {

namespace {
// The index of the extension's dot, or npos. A leading dot (".hidden") starts no extension.
size_t extensionDot(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= start || dot + 1 == path.size()) return std::string::npos;
    return dot;
}
}  // namespace

std::string extension(const std::string& path) {
    size_t dot = extensionDot(path);
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string deletingExtension(const std::string& path) {
    size_t dot = extensionDot(path);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace pathtext

}  // namespace korvel
