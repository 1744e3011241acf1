#pragma once
// The rows of the sync status list as a list model keyed by item id. Each update changes the model
// by row removals, insertions, data changes and, only when the order itself changed, a layout change
// that carries every persistent index to its row's new place; so a view's selection and scroll
// position survive every refresh, and a refresh that moves 100 progress bars repaints 100 rows.
#include "VelmoraDrive/DriveControllerTypes.h"

#include <QAbstractListModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <vector>

namespace Views {

class SyncItemModel final : public QAbstractListModel {
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ParentNameRole,   // the parent folder's name, or nothing
        IsFolderRole,
        StateLabelRole,   // "送信中", "更新を送信中", "失敗", "待機中", "完了"
        StateColorRole,   // the label's colour name ("secondary", "red", "green"; nothing: the text colour)
        DetailRole,       // the failure reason, or "<sent> / <total>" while uploading with a total
        ProgressRole,     // while uploading with a total of at least 1: sent / total in [0, 1]
    };

    using QAbstractListModel::QAbstractListModel;

    void update(const std::vector<DriveControllerTypes::SyncItem>& items);
    const std::vector<DriveControllerTypes::SyncItem>& items() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    static QString stateLabel(const DriveControllerTypes::SyncItem& item);
    // "12.3 MB / 45 MB" for an upload with a total, empty otherwise.
    static QString byteText(const DriveControllerTypes::SyncItem& item);

private:
    std::vector<DriveControllerTypes::SyncItem> rows_;
};

// Paints a row: the icon, the name over the parent folder, and the state column with its progress
// bar. No widget per row.
class SyncItemDelegate final : public QStyledItemDelegate {
public:
    explicit SyncItemDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Asked for every row at each layout of the list: from the fonts measured once.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QFont bold_;
    QFont caption_;
    int boldHeight_;
    int captionHeight_;
    // Made once: a symbol loads its images anew each time it is asked for.
    QIcon folder_;
    QIcon document_;
    QIcon done_;
};

}  // namespace Views
