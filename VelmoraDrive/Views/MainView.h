#pragma once
// The content of the main window: the sidebar of the five sections with their badges and, pinned
// under the list, the status block; the detail column with the page of the selected section; and
// the window title. Only the selected page exists: selecting another section destroys it, and with
// it whatever it started. The only field it writes is selectedSection.
//
// Pages of other parts (settings, log) come from the environment's page factories; a section
// without one shows an empty placeholder.
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QWidget>
#include <array>
#include <optional>

class QLabel;
class QListWidget;
class QProgressBar;
class QVBoxLayout;

namespace Views {

class MainView final : public QWidget {
public:
    explicit MainView(const ViewEnvironment& environment, QWidget* parent = nullptr);
    ~MainView() override;

    void refresh();
    // The page in the detail column and its section.
    QWidget* page() const { return page_; }
    std::optional<Section> pageSection() const { return pageSection_; }
    QListWidget* sidebar() const { return sidebar_; }

    // "Velmora Drive ver 1.2.3", with " - (オフライン)" while offline.
    static QString titleFor(const DriveController& controller);
    // The number shown in a section's badge (0: no badge).
    static std::int64_t badgeCount(const DriveController& controller, Section section);
    // The page of a section made by this view itself (login with the account panel and the banner,
    // sync, notifications); none for the others.
    static QWidget* makeOwnPage(const ViewEnvironment& environment, Section section, QWidget* parent);

private:
    void showPage(Section section);

    const ViewEnvironment& environment_;
    QListWidget* sidebar_;
    std::array<QLabel*, 5> badges_{};
    QLabel* statusCircle_;
    QLabel* statusText_;
    QWidget* fullFetchRow_;
    QLabel* lastCheck_;
    QVBoxLayout* detail_;
    QWidget* page_ = nullptr;
    std::optional<Section> pageSection_;
};

}  // namespace Views
