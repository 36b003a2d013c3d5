/*
 * Paints the drop area through a static draw that takes its rectangle and colours as arguments, so
 * it works on any painter; paintEvent passes the widget's own. A colour setter only stores the
 * colour and schedules a repaint.
 */
#include "Widgets/QZDropBox.h"

#include <QPainter>
#include <QPainterPath>

namespace korvel {

QZDropBox::QZDropBox(QWidget* parent) : QFrame(parent) { setAccessibleName(tr("Drop video files here")); }

void QZDropBox::setBorderColor(const QColor& color) {
    borderColor_ = color;
    update();
}

void QZDropBox::setFillColor(const QColor& color) {
    fillColor_ = color;
    update();
}

void QZDropBox::draw(QPainter& painter, const QRectF& r, const QColor& border, const QColor& fill) {
    QPainterPath path;
    // Half of the 2 px line falls outside the path, so the 1.5 px inset keeps the stroke within r
    // with half a pixel to spare for antialiasing.
    path.addRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), 15, 15);
    QPen pen(border, 2);
    pen.setCapStyle(Qt::FlatCap);
    // Qt's dash lengths are in line widths: 15 px drawn and 7 px gap at width 2.
    pen.setDashPattern({7.5, 3.5});
    pen.setDashOffset(0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(path, pen);
    painter.fillPath(path, fill);
    painter.restore();
}

void QZDropBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter, QRectF(rect()), borderColor_, fillColor_);
}

}  // namespace korvel
