/*
 * Paints push buttons by hand: paintEvent has the cell draw the background for the pressed state,
 * then places the icon and title on top. The hover flag decides which icon is used, and only the
 * hover subclass sets it from real pointer events. The property setters store their value and ask
 * for a repaint.
 */
#include "Widgets/QZDarkGradientButton.h"

#include <QLinearGradient>
#include <QPainter>

namespace korvel {

namespace {
QColor white(int level) { return QColor(level, level, level); }
}  // namespace

// Uses only the width and height of f and draws from the painter's origin, so to draw anywhere
// else the caller must translate the painter first.
void QZDarkGradientButtonCell::drawSelfInFrame(QPainter& painter, const QRect& f, bool highlighted, bool bordered) {
    const int w = f.width(), h = f.height();
    painter.save();
    QLinearGradient g(QPointF(0, 0), QPointF(0, h));
    g.setColorAt(0, highlighted ? white(3) : white(62));
    g.setColorAt(1, highlighted ? white(62) : white(3));
    painter.fillRect(QRect(0, 0, w, h), g);
    painter.restore();
    painter.save();
    // Painted after the gradient, which would otherwise cover it; with a border, the side lines
    // then overwrite its two end pixels.
    painter.fillRect(QRect(0, 0, w, 1), white(78));
    painter.restore();
    if (bordered) {
        painter.save();
        painter.fillRect(QRect(0, 0, 1, h), Qt::black);
        painter.fillRect(QRect(w - 1, 0, 1, h), Qt::black);
        painter.fillRect(QRect(0, h - 1, w, 1), Qt::black);
        painter.restore();
    }
}

QZDarkGradientButton::QZDarkGradientButton(QWidget* parent) : QPushButton(parent) {}

void QZDarkGradientButton::setAlternateIcon(const QIcon& icon) {
    alternateIcon_ = icon;
    update();
}

void QZDarkGradientButton::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

// Only the flag changes here; the caller asks for the repaint, as the hover button does.
void QZDarkGradientButton::mouseEntered() { mouseOver_ = true; }

void QZDarkGradientButton::mouseExited() { mouseOver_ = false; }

QIcon QZDarkGradientButton::currentIcon() const {
    // A disabled button, or one with no alternate icon, keeps its normal icon even under the
    // pointer.
    if (mouseOver_ && isEnabled() && !alternateIcon_.isNull()) return alternateIcon_;
    return icon();
}

void QZDarkGradientButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QZDarkGradientButtonCell::drawSelfInFrame(painter, rect(), isDown(), bordered_);
    QRect content = rect().adjusted(4, 2, -4, -2);
    QIcon image = currentIcon();
    if (!image.isNull()) {
        QSize size = iconSize();
        QRect where(QPoint(0, 0), size);
        // Without a title the icon is centred; with one it sits at the left, centred vertically,
        // and the title gets the space that remains.
        if (text().isEmpty()) {
            where.moveCenter(content.center());
        } else {
            where.moveLeft(content.left());
            where.moveTop(content.top() + (content.height() - size.height()) / 2);
            // QRect's right() is the last pixel inside, so this leaves a 3 px gap: a 16 px icon at
            // x 4 ends at 19 and the title's area starts at 23.
            content.setLeft(where.right() + 4);
        }
        image.paint(&painter, where, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    if (!text().isEmpty()) {
        painter.setPen(isEnabled() ? white(235) : white(120));
        painter.drawText(content, Qt::AlignCenter, text());
    }
}

QZDarkHoverButton::QZDarkHoverButton(QWidget* parent) : QZDarkGradientButton(parent) { setAttribute(Qt::WA_Hover); }

void QZDarkHoverButton::enterEvent(QEnterEvent* event) {
    mouseEntered();
    update();
    QZDarkGradientButton::enterEvent(event);
}

void QZDarkHoverButton::leaveEvent(QEvent* event) {
    // The flag is cleared before the repaint is asked for, so the next paint picks the normal icon
    // again.
    mouseExited();
    update();
    QZDarkGradientButton::leaveEvent(event);
}

// No hover image stays on a button that is hidden under the pointer.
void QZDarkHoverButton::hideEvent(QHideEvent* event) {
    mouseExited();
    update();
    QZDarkGradientButton::hideEvent(event);
}

}  // namespace korvel
