/*
 * Adapts the shell's value transformers to Qt: colours are converted channel by channel, and icon
 * names are looked up in the images folder of the application's resources.
 */
#include "Widgets/QtTransformers.h"

#include "Utils/ApplicationHelper.h"

namespace korvel {

QColor toQColor(const Rgb& rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

QIcon imageNamed(const std::string& name) {
    auto path = ApplicationHelper::resourcesDirectory() / "images" / name;
    QIcon icon(QString::fromStdString(path.string()));
    // A QIcon made from a missing file is not null in itself, so the lack of sizes is turned into
    // a null icon that callers can test with isNull().
    if (icon.availableSizes().isEmpty()) return QIcon();
    return icon;
}

QIcon playIconFor(const std::shared_ptr<ManagedObject>& clip) {
    // A clip for which the transformer names no icon gets a null one.
    auto name = QZPlayIconValueTransformer::transformedValue(clip);
    return name ? imageNamed(*name) : QIcon();
}

QColor clipListTextColorFor(const std::shared_ptr<ManagedObject>& clip) {
    return toQColor(QZClipListTextColorTransformer::transformedValue(clip));
}

QColor disabledTextColorFor(const Value& flag) {
    return toQColor(QZDisabledTextValueTransformer::transformedValue(flag));
}

}  // namespace korvel
