/*
 * Draws a button as underlined link text, bypassing the style's button painting. The size hint and
 * the painting both take their font from linkFont, so the measured width fits the text drawn.
 */
#include "Widgets/QZLinkButton.h"

#include <QFontMetrics>
#include <QPainter>

namespace korvel {

QZLinkButton::QZLinkButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

QColor QZLinkButton::linkColor() { return QColor(0, 0, 255); }

QFont QZLinkButton::linkFont(const QFont& base) {
    // Family and weight come from the widget's font; only the size and underline are replaced.
    QFont font = base;
    font.setPointSizeF(11);
    font.setUnderline(true);
    return font;
}

QSize QZLinkButton::sizeHint() const {
    QFontMetrics metrics(linkFont(font()));
    return QSize(metrics.horizontalAdvance(text()) + 2, metrics.height() + 2);
}

void QZLinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont font = linkFont(this->font());
    painter.setFont(font);
    painter.setPen(linkColor());
    QFontMetrics metrics(font);
    int textHeight = metrics.height();
    // The text starts at x 0, so the 2 px added to the hint's width stay free on the right.
    QRect where(0, (height() - textHeight) / 2, width(), textHeight);
    painter.drawText(where, Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace korvel
