#include "Platform/Error.h"

#include <fmt/format.h>

std::string Error::text() const {
    if (description.empty()) return fmt::format("Error Domain={} Code={}", domain, code);
    return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, description);
}
