/*
 * Tracks which row the pointer is over and paints selected rows in its own colours. Mouse moves
 * are turned into rowHoverChanged signals, an off for the old row before an on for the new, each
 * followed by a repaint of that row. Leaving the view ends the hover and resets the remembered
 * rows.
 */
#include "Widgets/ROTableView.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

namespace korvel {

ROTableView::ROTableView(QWidget* parent) : QTableView(parent) {
    // Without tracking, move events arrive only while a button is held and hovering would go
    // unnoticed.
    setMouseTracking(true);
    // The view does not take ownership of a delegate, so the parent passed here is what deletes
    // it.
    setItemDelegate(new QZTableRowView(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAccessibleName(tr("Clips"));
}

void ROTableView::enterEvent(QEnterEvent* event) {
    mouseOverView_ = true;
    QTableView::enterEvent(event);
}

void ROTableView::updateRow(qint64 row) {
    if (row < 0 || !model()) return;
    // Column 0 supplies the row's vertical extent; the rectangle is then widened to cover every
    // column.
    QRect r = visualRect(model()->index(int(row), 0));
    r.setLeft(0);
    r.setRight(viewport()->width());
    viewport()->update(r);
}

void ROTableView::mouseMoveEvent(QMouseEvent* event) {
    QTableView::mouseMoveEvent(event);
    if (!mouseOverView_ || !model()) return;
    // rowAt gives -1 below the last row, so moving from row 2 into empty space sends only the off
    // for row 2.
    qint64 row = rowAt(int(event->position().y()));
    mouseOverRow_ = row;
    if (row == lastOverRow_) return;
    if (lastOverRow_ >= 0) {
        emit rowHoverChanged(int(lastOverRow_), false);
        updateRow(lastOverRow_);
    }
    lastOverRow_ = row;
    if (row >= 0) {
        emit rowHoverChanged(int(row), true);
        updateRow(row);
    }
}

void ROTableView::leaveEvent(QEvent* event) {
    mouseOverView_ = false;
    if (mouseOverRow_ >= 0) {
        emit rowHoverChanged(int(mouseOverRow_), false);
        updateRow(mouseOverRow_);
    }
    mouseOverRow_ = -1;
    // Forgetting the row lets the pointer come back to the same one and have its hover announced
    // again.
    lastOverRow_ = -1;
    QTableView::leaveEvent(event);
}

QColor QZTableRowView::selectionColor(bool flagged) { return flagged ? QColor(234, 164, 167) : QColor(80, 151, 226); }

void QZTableRowView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    if (opt.state & QStyle::State_Selected) {
        // The flag is read from column 1 whichever cell is being painted, so the whole row gets
        // one colour.
        bool flagged = index.siblingAtColumn(1).data(ROTableView::FlaggedRole).toBool();
        painter->fillRect(opt.rect, selectionColor(flagged));
        // Cleared so the base class does not paint its own selection over the colour just filled
        // in.
        opt.state &= ~QStyle::State_Selected;
        opt.backgroundBrush = Qt::NoBrush;
    }
    QStyledItemDelegate::paint(painter, opt, index);
}

}  // namespace korvel
