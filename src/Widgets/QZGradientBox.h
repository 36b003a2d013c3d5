#pragma once
// A box filled with a vertical gradient (its first colour at the top), with an optional
// plain border; without a gradient it draws as a plain frame. The review screen's flag
// helper, the organise screen's warning and the upload screen's banner use it.
//
// Thread-safety: GUI thread only.
#include <QColor>
#include <QFrame>
#include <optional>

class QPainter;

namespace korvel {

class QZGradientBox : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QColor gradientStart READ gradientStart WRITE setGradientStart)
    Q_PROPERTY(QColor gradientEnd READ gradientEnd WRITE setGradientEnd)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(int borderWidth READ borderWidth WRITE setBorderWidth)
public:
    struct Gradient {
        QColor start;
        QColor end;
    };
    explicit QZGradientBox(QWidget* parent = nullptr);

    const std::optional<Gradient>& gradient() const { return gradient_; }
    void setGradient(std::optional<Gradient> gradient);
    QColor gradientStart() const { return gradient_ ? gradient_->start : QColor(); }
    void setGradientStart(const QColor& color);
    QColor gradientEnd() const { return gradient_ ? gradient_->end : QColor(); }
    void setGradientEnd(const QColor& color);
    // An invalid colour or a width of 0 means no border.
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    int borderWidth() const { return borderWidth_; }
    void setBorderWidth(int width);

    static void draw(QPainter& painter, const QRect& r, const Gradient& gradient, const QColor& border,
                     int borderWidth);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<Gradient> gradient_;
    QColor borderColor_;
    int borderWidth_ = 0;
};

}  // namespace korvel
