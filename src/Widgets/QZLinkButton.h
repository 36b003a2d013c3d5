#pragma once
// A link-style button: its title underlined in the system's blue at 11 pt, left-aligned and
// centred vertically, no bezel, and the pointing-hand cursor over it.
//
// Thread-safety: GUI thread only.
#include <QPushButton>

namespace korvel {

class QZLinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit QZLinkButton(QWidget* parent = nullptr);
    static QColor linkColor();
    static QFont linkFont(const QFont& base);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvel
