#pragma once
// The review player's scrubber: an orange-on-grey track 10 px high along the top of the
// control with a light 7 px knob. QZScrubberSliderCell holds the drawing (usable on any
// painter, so tests draw it into an image); QZSlider is the control, which repaints its
// whole track whenever its value moves.
//
// Thread-safety: GUI thread only.
#include <QSlider>

class QPainter;

namespace korvel {

class QZScrubberSliderCell {
public:
    static constexpr int kTrackHeight = 10;
    static constexpr int kKnobWidth = 7;
    // The played fraction: (value - minimum) / (maximum - minimum), 0 when they are equal.
    static double fraction(double value, double minimum, double maximum);
    // The track across r's full width at r's top, played up to fraction f.
    static void drawBar(QPainter& painter, const QRect& r, double f);
    // The knob centred in k, at the top of the control.
    static void drawKnob(QPainter& painter, const QRect& k);
    // The knob's rectangle for fraction f in a control of width w.
    static QRect knobRect(int w, double f);
};

class QZSlider : public QSlider {
    Q_OBJECT
public:
    explicit QZSlider(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setValueFromX(int x);
};

}  // namespace korvel
