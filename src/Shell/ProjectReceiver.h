#pragma once
// The protocol every workflow screen implements, and the seams through which the window's
// controller reaches the window without knowing its toolkit.
//
// Lifetime rules for screens: a screen is made for one appearance and never reused. Every
// connection, timer and single-shot it starts uses the screen itself as the context object,
// and it cancels its requests when it is destroyed, so a late reply never reaches a screen
// that is gone.
#include "Data/Project.h"
#include <functional>
#include <memory>
#include <string>

namespace korvel {

class ProjectReceiver {
public:
    virtual ~ProjectReceiver() = default;
    // Handed over before the screen's view is loaded; none when no project is open.
    virtual void setProject(std::shared_ptr<Project> project) = 0;
    virtual std::shared_ptr<Project> project() const = 0;
    // The screen has become the current one: it starts observing and logs its phase.
    virtual void viewActive() = 0;
    // The screen is being replaced: it stops observing and stops its timers.
    virtual void viewInactive() = 0;
    // The class name it was made under ("MainViewController", ...).
    virtual std::string screenClassName() const = 0;
};

using ScreenPtr = std::shared_ptr<ProjectReceiver>;
using ScreenFactory = std::function<ScreenPtr()>;

}  // namespace korvel
