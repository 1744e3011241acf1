#pragma once
// Alerts as QMessageBox and the save panel as QFileDialog: application-modal, shown without a nested
// event loop, answered through the completion once the user chose.
#include "Platform/Desktop/AlertPresenter.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <vector>

namespace Platform {

class QtAlertPresenter final : public QObject, public AlertPresenter {
    Q_OBJECT
public:
    QtAlertPresenter();
    ~QtAlertPresenter() override;

    void present(const Alert& alert, std::function<void(std::size_t)> completion) override;
    void presentSavePanel(const SavePanel& panel,
                          std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    void showModal(QWidget* dialog);
    void forget(QWidget* dialog);

    std::vector<QPointer<QWidget>> open_;
};

}  // namespace Platform
