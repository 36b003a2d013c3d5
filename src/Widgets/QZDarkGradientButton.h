#pragma once
// The dark buttons. QZDarkGradientButtonCell draws one: a vertical gradient (white 62 at the
// top to white 3 at the bottom, reversed while pressed), a white-78 line along the top and,
// when bordered, a black line down both sides and along the bottom; then the image (the
// alternate image while the pointer is over an enabled button) and the title.
// QZDarkGradientButton is a push button drawn that way; QZDarkHoverButton also follows the
// pointer, so its alternate image shows on hover, and forgets the hover when it is hidden.
//
// Thread-safety: GUI thread only.
#include <QIcon>
#include <QPushButton>

class QPainter;

namespace korvel {

class QZDarkGradientButtonCell {
public:
    static void drawSelfInFrame(QPainter& painter, const QRect& frame, bool highlighted, bool bordered);
};

class QZDarkGradientButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QIcon alternateIcon READ alternateIcon WRITE setAlternateIcon)
    Q_PROPERTY(bool bordered READ isBordered WRITE setBordered)
public:
    explicit QZDarkGradientButton(QWidget* parent = nullptr);
    QIcon alternateIcon() const { return alternateIcon_; }
    void setAlternateIcon(const QIcon& icon);
    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);
    bool isMouseOver() const { return mouseOver_; }
    // The cell's enter and exit notices.
    void mouseEntered();
    void mouseExited();
    // The image drawn now: the alternate one while hovered and enabled.
    QIcon currentIcon() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon alternateIcon_;
    bool bordered_ = true;
    bool mouseOver_ = false;
};

class QZDarkHoverButton : public QZDarkGradientButton {
    Q_OBJECT
public:
    explicit QZDarkHoverButton(QWidget* parent = nullptr);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

}  // namespace korvel
