/*
 * Paints a vertical gradient with an optional border, or falls back to QFrame's own painting while
 * no gradient is set. The start and end setters both go through setGradient, which stores the pair
 * and schedules the repaint. Border settings are kept at any time but show only once there is a
 * gradient.
 */
#include "Widgets/QZGradientBox.h"

#include <QLinearGradient>
#include <QPainter>

namespace korvel {

QZGradientBox::QZGradientBox(QWidget* parent) : QFrame(parent) {}

void QZGradientBox::setGradient(std::optional<Gradient> gradient) {
    gradient_ = std::move(gradient);
    update();
}

void QZGradientBox::setGradientStart(const QColor& color) {
    // With no gradient yet, the one colour fills both ends, so the box is plain until the other
    // end is set: start red gives red to red, then end blue gives red to blue.
    Gradient g = gradient_.value_or(Gradient{color, color});
    g.start = color;
    setGradient(g);
}

void QZGradientBox::setGradientEnd(const QColor& color) {
    Gradient g = gradient_.value_or(Gradient{color, color});
    g.end = color;
    setGradient(g);
}

void QZGradientBox::setBorderColor(const QColor& color) {
    borderColor_ = color;
    update();
}

void QZGradientBox::setBorderWidth(int width) {
    borderWidth_ = width;
    update();
}

void QZGradientBox::draw(QPainter& painter, const QRect& r, const Gradient& gradient, const QColor& border,
                         int borderWidth) {
    painter.save();
    // Ends at top plus height because QRect's bottom() is one pixel less than the true lower edge.
    QLinearGradient g(QPointF(r.left(), r.top()), QPointF(r.left(), r.top() + r.height()));
    g.setColorAt(0, gradient.start);
    g.setColorAt(1, gradient.end);
    painter.fillRect(r, g);
    if (border.isValid() && borderWidth > 0) {
        QPen pen(border, borderWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The stroke is centred on the rectangle's edge, as a path stroke of r would be.
        painter.drawRect(QRectF(r).adjusted(0, 0, 0, 0));
    }
    painter.restore();
}

void QZGradientBox::paintEvent(QPaintEvent* event) {
    // The base class must paint here before any QPainter is opened on this widget, since only one
    // may be active on it at a time.
    if (!gradient_) {
        QFrame::paintEvent(event);
        return;
    }
    QPainter painter(this);
    draw(painter, rect(), *gradient_, borderColor_, borderWidth_);
}

}  // namespace korvel
