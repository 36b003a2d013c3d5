#pragma once
// The project store's object model, compiled into the program.
#include <string>

#include "Platform/Store/ObjectModel.h"

namespace korvel {

class KorvelModel {
public:
    static constexpr const char* kName = "Korvel";
    // The model of that name, or nullptr; with no name, the program's one model.
    static const ObjectModel* modelNamed(const std::string* name);
    static const ObjectModel& model();
};

}  // namespace korvel
