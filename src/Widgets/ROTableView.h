#pragma once
// The review clip list with hover: it follows the pointer while it is over the list, keeps
// the hovered row in mouseOverRow (-1 for none), and on every change of row tells the old
// and the new row (rowHoverChanged) and repaints only those two rows. Leaving the list
// clears the hover of the last hovered row.
//
// QZTableRowView is the list's row drawing: the selection is filled in a pink while the
// row's clip is flagged and in blue otherwise; the model answers FlaggedRole on column 1.
//
// Thread-safety: GUI thread only.
#include <QStyledItemDelegate>
#include <QTableView>

namespace korvel {

class ROTableView : public QTableView {
    Q_OBJECT
public:
    // The model's role for whether a row's clip is flagged (a bool).
    static constexpr int FlaggedRole = Qt::UserRole + 1;

    explicit ROTableView(QWidget* parent = nullptr);
    qint64 mouseOverRow() const { return mouseOverRow_; }
    bool isMouseOverView() const { return mouseOverView_; }

signals:
    // A row's hover state changed: the review screen sets the clip's isMouseOver from it.
    void rowHoverChanged(int row, bool isMouseOver);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void updateRow(qint64 row);
    bool mouseOverView_ = false;
    qint64 mouseOverRow_ = -1;
    qint64 lastOverRow_ = -1;
};

class QZTableRowView : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QColor selectionColor(bool flagged);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace korvel
