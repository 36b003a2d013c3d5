#pragma once
// The import screen's drop area: a dashed rounded rectangle (line 2 px, 15 drawn / 7 gap,
// corner radius 15) stroked in the border colour and filled with the fill colour, which the
// import screen turns grey while files are dragged over it.
//
// Thread-safety: GUI thread only.
#include <QColor>
#include <QFrame>

class QPainter;

namespace korvel {

class QZDropBox : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
public:
    explicit QZDropBox(QWidget* parent = nullptr);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    QColor fillColor() const { return fillColor_; }
    void setFillColor(const QColor& color);
    static void draw(QPainter& painter, const QRectF& r, const QColor& border, const QColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor borderColor_{Qt::darkGray};
    QColor fillColor_{Qt::transparent};
};

}  // namespace korvel
