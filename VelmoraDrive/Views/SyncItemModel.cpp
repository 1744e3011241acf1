/*
 * Turns a list of sync items into rows for a Qt view and paints those rows. update() takes each
 * fresh list and reshapes rows_ in ordered steps, signalling each one so that attached views can
 * follow; data() then answers from rows_, one role at a time. The delegate reads a row only
 * through those roles, and takes an invalid or empty value to mean that the part is not drawn or
 * gets its default colour. sizeHint() and paint() stack the same lines with the same gaps and font
 * heights, so a change to one needs the same change in the other.
 */
#include "VelmoraDrive/Views/SyncItemModel.h"

#include "Platform/ByteCount.h"
#include "VelmoraDrive/Views/Style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <unordered_map>

namespace Views {

using DriveControllerTypes::SyncItem;
using namespace ::Style;

namespace {
// Null in every state but Uploading. The pointer leads into the item itself, so it must not be
// kept past the item or a change of its state.
const SyncItem::Uploading* uploading(const SyncItem& item) { return std::get_if<SyncItem::Uploading>(&item.state); }
}  // namespace

QString SyncItemModel::stateLabel(const SyncItem& item) {
    return std::visit(
        [&](const auto& state) -> QString {
            using S = std::decay_t<decltype(state)>;
            // The kind is compared as an optional, so an item without one is simply unequal to
            // "update" and gets the plain sending label.
            if constexpr (std::is_same_v<S, SyncItem::Uploading>)
                return item.kind == std::optional<std::string>("update") ? QStringLiteral("更新を送信中") : QStringLiteral("送信中");
            else if constexpr (std::is_same_v<S, SyncItem::Failed>) return QStringLiteral("失敗");
            else if constexpr (std::is_same_v<S, SyncItem::Waiting>) return QStringLiteral("待機中");
            else return QStringLiteral("完了");
        },
        item.state);
}

// The threshold of 1 is the one ProgressRole uses, so an upload has either both the byte text and
// the bar or neither.
QString SyncItemModel::byteText(const SyncItem& item) {
    const auto* up = uploading(item);
    if (!up || up->total < 1) return {};
    return QString::fromStdString(Platform::ByteCount::fileStyle(up->sent) + " / " + Platform::ByteCount::fileStyle(up->total));
}

int SyncItemModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SyncItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const SyncItem& item = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(item.name);
    case IdRole: return QString::fromStdString(item.id);
    case ParentNameRole: return item.parentName ? QVariant(QString::fromStdString(*item.parentName)) : QVariant();
    case IsFolderRole: return item.isFolder;
    case StateLabelRole: return stateLabel(item);
    // An upload gets no colour name, which named() below turns into the view's text colour.
    case StateColorRole:
        if (std::holds_alternative<SyncItem::Failed>(item.state)) return tintName(Tint::red);
        if (std::holds_alternative<SyncItem::Waiting>(item.state)) return tintName(Tint::secondary);
        if (std::holds_alternative<SyncItem::Done>(item.state)) return tintName(Tint::green);
        return {};
    case DetailRole:
        if (const auto* failed = std::get_if<SyncItem::Failed>(&item.state)) return QString::fromStdString(failed->reason);
        // An empty text becomes an invalid variant, because sizeHint() reserves a caption line
        // whenever this role is valid.
        if (uploading(item)) {
            QString text = byteText(item);
            return text.isEmpty() ? QVariant() : QVariant(text);
        }
        return {};
    case ProgressRole:
        // The check on the total also keeps the division away from zero. 30 of 120 bytes gives
        // 0.25.
        if (const auto* up = uploading(item); up && up->total >= 1)
            return static_cast<double>(up->sent) / static_cast<double>(up->total);
        return {};
    default: return {};
    }
}

// Relies on ids being unique within the list. After steps 1 and 2 rows_ then holds exactly the ids
// of the new list, so both have the same length and steps 3 and 4 can compare them index by index.
void SyncItemModel::update(const std::vector<SyncItem>& items) {
    // Views into `items`, which stays put while this runs (rows_ moves its strings as it changes).
    std::unordered_map<std::string_view, int> newRow;
    newRow.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) newRow.emplace(items[i].id, static_cast<int>(i));
    auto wanted = [&](std::size_t row) { return newRow.count(rows_[row].id) > 0; };

    // 1. Rows that went, from the bottom up, one contiguous run at a time.
    for (int row = static_cast<int>(rows_.size()) - 1; row >= 0;) {
        if (wanted(static_cast<std::size_t>(row))) {
            --row;
            continue;
        }
        // With rows A B C D and only A and D wanted, row stops at 2, runs back to 1, and rows 1 to
        // 2 go in one removal. Working from the bottom leaves the numbers of the rows still to be
        // checked unchanged.
        int last = row;
        while (row > 0 && !wanted(static_cast<std::size_t>(row - 1))) --row;
        beginRemoveRows({}, row, last);
        rows_.erase(rows_.begin() + row, rows_.begin() + last + 1);
        endRemoveRows();
        // The row above the run is either wanted or does not exist, so the scan goes on from
        // there.
        --row;
    }

    // 2. Rows that came, where they stand in the new list when the rows before them are in place
    //    (else where the order is mended below).
    std::vector<bool> present(items.size(), false);
    // The lookup is not checked for a miss: step 1 has already removed every row whose id is not
    // in the map.
    for (const auto& row : rows_) present[static_cast<std::size_t>(newRow.find(row.id)->second)] = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (present[i]) continue;
        // With rows A C and a new list A B C, B goes in at 1 and the order is right at once. With
        // rows C A, B also goes in at 1, giving C B A, which step 3 then puts in order.
        int at = static_cast<int>(std::min(i, rows_.size()));
        beginInsertRows({}, at, at);
        rows_.insert(rows_.begin() + at, items[i]);
        endInsertRows();
    }

    // 3. Same rows now; when their order differs, one layout change with every persistent index
    //    following its row.
    bool sameOrder = true;
    for (std::size_t i = 0; i < items.size() && sameOrder; ++i) sameOrder = rows_[i].id == items[i].id;
    if (!sameOrder) {
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // The old order must still be in rows_ here, since each index is translated by way of the
        // id at its old row. With rows B A and a new list A B, an index on row 0 finds B and moves
        // to row 1.
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex& index : before) {
            auto found = newRow.find(rows_[static_cast<std::size_t>(index.row())].id);
            after.push_back(found == newRow.end() ? QModelIndex() : this->index(found->second, index.column()));
        }
        // The assignment brings the new contents along with the new order, and the layout change
        // makes views read the rows again, so step 4 is not needed on this path.
        rows_ = items;
        changePersistentIndexList(before, after);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        return;
    }

    // 4. Data changes, one signal per run of changed rows.
    for (std::size_t i = 0; i < items.size();) {
        if (rows_[i] == items[i]) {
            ++i;
            continue;
        }
        // Changes in rows 2, 3 and 4 go out as one signal for 2 to 4; an unchanged row ends the
        // run. The rows are overwritten before the signal, so a view that reads back at once gets
        // the new values.
        std::size_t first = i;
        while (i < items.size() && !(rows_[i] == items[i])) {
            rows_[i] = items[i];
            ++i;
        }
        Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(i - 1)));
    }
}

// MARK: Painting

namespace {
constexpr int rowMargin = 2;
constexpr int spacing = 10;
constexpr int iconWidth = 16;
constexpr int barWidth = 120;
constexpr int barHeight = 6;
constexpr int horizontalPadding = 12;  // clear of the list's frame on both sides

// Turns the model's colour name back into a colour. An unknown name or an invalid variant falls
// through to the text colour, and "secondary" is that same colour at 55 % opacity, so it follows
// the view's palette.
QColor named(const QVariant& name, const QStyleOptionViewItem& option) {
    const QString n = name.toString();
    if (n == QStringLiteral("red")) return color(Tint::red);
    if (n == QStringLiteral("green")) return color(Tint::green);
    if (n == QStringLiteral("secondary")) {
        QColor c = option.palette.color(QPalette::Text);
        c.setAlphaF(0.55);
        return c;
    }
    return option.palette.color(QPalette::Text);
}
}  // namespace

// The heights are measured from bold_ and caption_, which works because the class declares the
// fonts before the heights and members are initialised in the order of declaration.
SyncItemDelegate::SyncItemDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      bold_(Style::font(TextStyle::body, true)),
      caption_(Style::font(TextStyle::caption)),
      boldHeight_(QFontMetrics(bold_).height()),
      captionHeight_(QFontMetrics(caption_).height()),
      folder_(symbol("folder")),
      document_(symbol("doc")),
      done_(symbol("checkmark.circle.fill")) {}

// The taller of the two columns decides. With a bold height of 16 and a caption height of 13, a
// name over a parent takes 31 and an upload with its bar takes 16 + 2 + 6 + 2 + 13 = 39, so the
// row is 43 high with its margins. The width of 400 only stands in when the option carries none.
QSize SyncItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    int left = boldHeight_ + (index.data(SyncItemModel::ParentNameRole).isValid() ? 2 + captionHeight_ : 0);
    int right = boldHeight_;
    if (index.data(SyncItemModel::ProgressRole).isValid()) right += 2 + barHeight + 2 + captionHeight_;
    else if (index.data(SyncItemModel::DetailRole).isValid()) right += 2 + captionHeight_;
    return {option.rect.width() > 0 ? option.rect.width() : 400, std::max(left, right) + 2 * rowMargin};
}

void SyncItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // The style draws only the row's background and selection here; text and icon are painted by
    // hand below.
    base.text.clear();
    base.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &base, painter, widget);

    painter->save();
    const QRect area = option.rect.adjusted(horizontalPadding, rowMargin, -horizontalPadding, -rowMargin);
    const QFont& boldFont = bold_;
    const QFont& captionFont = caption_;
    const QFontMetrics bold(boldFont);
    const QFontMetrics caption(captionFont);
    QColor secondary = option.palette.color(QPalette::Text);
    secondary.setAlphaF(0.55);

    // The icon, in a frame 16 wide.
    const QIcon& icon = index.data(SyncItemModel::IsFolderRole).toBool() ? folder_ : document_;
    // Centred on the name's line, not on the row: with a bold height of 20 the icon starts 2 below
    // the top.
    icon.paint(painter, QRect(area.left(), area.top() + (bold.height() - iconWidth) / 2, iconWidth, iconWidth));

    // The state column, right-aligned.
    const QString label = index.data(SyncItemModel::StateLabelRole).toString();
    const QVariant progress = index.data(SyncItemModel::ProgressRole);
    const QString detail = index.data(SyncItemModel::DetailRole).toString();
    // The state is recognised by its label, so these two texts must stay equal to what
    // stateLabel() returns.
    const bool waiting = label == QStringLiteral("待機中");
    const bool done = label == QStringLiteral("完了");
    int columnWidth = bold.horizontalAdvance(label) + (done ? iconWidth + 4 : 0);
    if (progress.isValid()) columnWidth = std::max(columnWidth, barWidth);
    if (!detail.isEmpty()) columnWidth = std::max(columnWidth, caption.horizontalAdvance(detail));
    // The state column never takes more than half the row, which leaves room for the name; a
    // longer detail is elided below.
    columnWidth = std::min(columnWidth, area.width() / 2);
    // QRect::right() is left + width - 1, hence the + 1: a right edge of 387 and a width of 120
    // give a left edge of 268.
    const QRect column(area.right() - columnWidth + 1, area.top(), columnWidth, area.height());

    painter->setFont(waiting ? option.font : boldFont);
    painter->setPen(named(index.data(SyncItemModel::StateColorRole), option));
    int y = column.top();
    QRect labelRect(column.left(), y, column.width(), bold.height());
    if (done) {
        done_.paint(painter, QRect(labelRect.right() - bold.horizontalAdvance(label) - iconWidth - 4,
                                                             y + (bold.height() - iconWidth) / 2, iconWidth, iconWidth));
    }
    painter->drawText(labelRect, Qt::AlignRight | Qt::AlignVCenter, label);
    y += bold.height() + 2;
    if (progress.isValid()) {
        QStyleOptionProgressBar bar;
        bar.rect = QRect(column.right() - barWidth + 1, y, barWidth, barHeight);
        bar.minimum = 0;
        bar.maximum = 1000;
        // The style option takes whole numbers, so the fraction is scaled to thousandths: 0.25
        // becomes 250.
        bar.progress = static_cast<int>(progress.toDouble() * 1000.0);
        bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
        bar.palette = option.palette;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
        y += barHeight + 2;
    }
    if (!detail.isEmpty()) {
        painter->setFont(captionFont);
        painter->setPen(secondary);
        painter->drawText(QRect(column.left(), y, column.width(), caption.height()), Qt::AlignRight | Qt::AlignVCenter,
                          caption.elidedText(detail, Qt::ElideMiddle, column.width()));
    }

    // The name over the parent folder, between the icon and the state column.
    const int textLeft = area.left() + iconWidth + spacing;
    // In a row 400 wide starting at 0, the text starts at 12 + 16 + 10 = 38; with the column at
    // 268 it gets 268 - 10 - 38 = 220. In a very narrow row the width stops at 0 instead of going
    // negative.
    const int textWidth = std::max(0, column.left() - spacing - textLeft);
    painter->setFont(boldFont);
    painter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(QRect(textLeft, area.top(), textWidth, bold.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      bold.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, textWidth));
    if (QVariant parent = index.data(SyncItemModel::ParentNameRole); parent.isValid()) {
        painter->setFont(captionFont);
        painter->setPen(secondary);
        painter->drawText(QRect(textLeft, area.top() + bold.height() + 2, textWidth, caption.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, caption.elidedText(parent.toString(), Qt::ElideMiddle, textWidth));
    }
    painter->restore();
}

}  // namespace Views
