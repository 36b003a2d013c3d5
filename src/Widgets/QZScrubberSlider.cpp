/*
 * Draws a scrubber and turns pointer positions into slider values. Painting reduces value and
 * range to a fraction from 0 to 1, from which the bar and the knob are both placed; setValueFromX
 * runs the same geometry backwards for the mouse. The knob's left edge travels over the width less
 * the knob's width, and the two directions must keep agreeing on that. The base slider's down
 * state marks a drag in progress.
 */
#include "Widgets/QZScrubberSlider.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace korvel {

namespace {

QColor white(int level) { return QColor(level, level, level); }

// A vertical gradient from the top edge (from) to the bottom edge (to) of the rectangle.
void fillVerticalGradient(QPainter& painter, const QRectF& r, const QColor& from, const QColor& to) {
    if (r.width() <= 0 || r.height() <= 0) return;
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    painter.fillRect(r, g);
}

}  // namespace

// A value of 30 in a range of 0 to 120 gives 0.25. An empty range divides by zero, and the
// resulting NaN or infinity is turned into 0 before the clamp, which could not repair a NaN.
double QZScrubberSliderCell::fraction(double value, double minimum, double maximum) {
    double f = (value - minimum) / (maximum - minimum);
    if (std::isnan(f) || std::isinf(f)) return 0;
    return std::clamp(f, 0.0, 1.0);
}

void QZScrubberSliderCell::drawBar(QPainter& painter, const QRect& r, double f) {
    const int w = r.width();
    const int y = 0;
    // Where the played part ends, which is the knob's left edge: at width 107 and fraction 0.5 it
    // is 0.5 * 100 = 50. The grey part runs from there to the right end, under the knob.
    const double p = f * (w - kKnobWidth);
    painter.save();
    fillVerticalGradient(painter, QRectF(p, y, w - p, kTrackHeight), white(54), white(44));
    painter.restore();
    painter.save();
    // Eight pixels high from row 1, leaving rows 0 and 9 to the black frame, which is drawn last.
    fillVerticalGradient(painter, QRectF(0, y + 1, p, 8), QColor(250, 165, 74), QColor(254, 132, 66));
    painter.restore();
    painter.save();
    painter.fillRect(QRect(0, y, 1, kTrackHeight), Qt::black);
    painter.fillRect(QRect(w - 1, y, 1, kTrackHeight), Qt::black);
    painter.fillRect(QRect(0, y, w, 1), Qt::black);
    painter.fillRect(QRect(0, y + 9, w, 1), Qt::black);
    painter.restore();
}

void QZScrubberSliderCell::drawKnob(QPainter& painter, const QRect& k) {
    // A rectangle from knobRect is already the knob's width, so x is then its left edge; a wider
    // one gets the knob in its middle.
    const int x = k.x() + (k.width() - kKnobWidth) / 2;
    painter.save();
    painter.fillRect(QRect(x, 0, kKnobWidth, kTrackHeight), white(217));
    painter.fillRect(QRect(x, 0, 1, kTrackHeight), white(237));
    painter.fillRect(QRect(x, 0, kKnobWidth, 1), white(237));
    painter.fillRect(QRect(x + 2, 3, 4, 1), white(187));
    painter.fillRect(QRect(x + 2, 6, 4, 1), white(187));
    painter.restore();
}

QRect QZScrubberSliderCell::knobRect(int w, double f) {
    // Rounded to a whole pixel so the knob's one-pixel lines stay sharp; fractions 0 and 1 put it
    // flush with the left and right ends.
    return QRect(int(std::lround(f * (w - kKnobWidth))), 0, kKnobWidth, kTrackHeight);
}

QZSlider::QZSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setAccessibleName(tr("Position"));
    // The whole track is repainted whenever the value moves, not just the knob's old and
    // new places.
    connect(this, &QSlider::valueChanged, this, [this] { update(); });
    connect(this, &QSlider::rangeChanged, this, [this] { update(); });
}

QSize QZSlider::sizeHint() const { return QSize(200, QZScrubberSliderCell::kTrackHeight); }

QSize QZSlider::minimumSizeHint() const {
    return QSize(QZScrubberSliderCell::kKnobWidth * 3, QZScrubberSliderCell::kTrackHeight);
}

void QZSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    double f = QZScrubberSliderCell::fraction(value(), minimum(), maximum());
    QZScrubberSliderCell::drawBar(painter, rect(), f);
    QZScrubberSliderCell::drawKnob(painter, QZScrubberSliderCell::knobRect(width(), f));
}

// Puts the knob's centre under the pointer, hence the half knob width taken off x. At width 107
// with a range of 0 to 1000, x 28 gives (28 - 3.5) / 100 = 0.245 and so value 245. Positions past
// either end clamp to the minimum or maximum.
void QZSlider::setValueFromX(int x) {
    const int span = width() - QZScrubberSliderCell::kKnobWidth;
    // Without room to travel or a range to cover there is no position to compute, and a zero span
    // would divide by zero.
    if (span <= 0 || maximum() <= minimum()) return;
    double f = std::clamp((x - QZScrubberSliderCell::kKnobWidth / 2.0) / span, 0.0, 1.0);
    setValue(minimum() + int(std::lround(f * (maximum() - minimum()))));
}

void QZSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QSlider::mousePressEvent(event);
    // Set before the value, so that the jump to the pointer already counts as a drag and
    // sliderMoved is emitted for it as well as for later moves.
    setSliderDown(true);
    setValueFromX(int(event->position().x()));
    event->accept();
}

void QZSlider::mouseMoveEvent(QMouseEvent* event) {
    // A move without a drag begun by a left press goes to the base class and does not seek.
    if (!isSliderDown()) return QSlider::mouseMoveEvent(event);
    setValueFromX(int(event->position().x()));
    event->accept();
}

void QZSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!isSliderDown()) return QSlider::mouseReleaseEvent(event);
    setSliderDown(false);
    event->accept();
}

}  // namespace korvel
