#pragma once
// The value transformers in the toolkit's own types: the play icon as an image loaded from
// the application's image resources, the colours as QColor.
//
// Thread-safety: GUI thread only (images are loaded there).
#include <QColor>
#include <QIcon>
#include <memory>

#include "Shell/ValueTransformers.h"

namespace korvel {

QColor toQColor(const Rgb& rgb);
// The image of that name among the resources' images, or a null icon.
QIcon imageNamed(const std::string& name);
QIcon playIconFor(const std::shared_ptr<ManagedObject>& clip);
QColor clipListTextColorFor(const std::shared_ptr<ManagedObject>& clip);
QColor disabledTextColorFor(const Value& flag);

}  // namespace korvel
