#include "FileProvider/FileProviderExtension.h"

#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/DriveEnumerator.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/ExtensionLogMessages.h"
#include "Platform/Files.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateStore.h"

namespace FP = Platform::FileProvider;

namespace {

// The extension that last set the process's staging folder.
std::mutex stagingOwnerMutex;
const FileProviderExtension* stagingOwner = nullptr;

}  // namespace

FileProviderExtension::FileProviderExtension(FP::Domain domain, std::shared_ptr<FP::Manager> manager)
    : domain_(std::move(domain)),
      tasks_(std::make_shared<BackgroundTasks>()),
      // Without a transport of its own (it cannot be set up) each client makes one.
      client_(std::make_shared<DriveSharedState::SharedAPIClient>([]() -> std::shared_ptr<Platform::Http::Session> {
          try {
              return DriveSharedState::makeClientSession();
          } catch (...) {
              return nullptr;
          }
      }())),
      requestContentsResend_([](const FP::ItemIdentifier&) {}),
      signalWorkingSet_([domain = domain_, manager] {
          auto domainManager = manager ? manager->managerForDomain(domain) : nullptr;
          if (domainManager) domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
      }),
      folderDepth_(std::make_shared<HeldFolderDepth>()) {
    // Without an account the process has no session: requests fail as not authenticated.
    DriveSharedState::selectAccount(domain_.identifier);
    // Downloads and upload snapshots are staged where the system keeps the domain's copies, not in
    // the private temporary directory: that is in $XDG_RUNTIME_DIR, a folder in memory of a tenth of
    // it at most, where a larger file would not fit, and from where a fetched file would be copied
    // to the disk once more. Like the account, this holds for the process: it serves one domain.
    {
        auto domainManager = manager ? manager->managerForDomain(domain_) : nullptr;
        std::lock_guard lock(stagingOwnerMutex);
        stagingOwner = this;
        Platform::Files::setStagingDirectory(domainManager ? domainManager->temporaryDirectory() : std::nullopt);
    }
    DriveSharedState::setOnAuthExpired(&FileProviderExtension::handleAuthExpired);
    {
        std::lock_guard lock(folderDepth_->mutex);
        readFolderDepth();
    }
    requestContentsResend_ = [domain = domain_, manager = std::move(manager)](const FP::ItemIdentifier& identifier) {
        resendContents(identifier, domain, manager);
    };
}

FileProviderExtension::~FileProviderExtension() {
    tasks_->cancelAndWait();
    // The folder was this extension's to set: another made since (the domain added again) keeps its own.
    std::lock_guard lock(stagingOwnerMutex);
    if (stagingOwner != this) return;
    stagingOwner = nullptr;
    Platform::Files::setStagingDirectory(std::nullopt);
}

FP::ExtensionFactory FileProviderExtension::factory() {
    return [](const FP::Domain& domain, std::shared_ptr<FP::Manager> manager) {
        return std::make_shared<FileProviderExtension>(domain, std::move(manager));
    };
}

void FileProviderExtension::requestContentsResend(const FP::ItemIdentifier& identifier) const {
    requestContentsResend_(identifier);
}

void FileProviderExtension::signalWorkingSet() const { signalWorkingSet_(); }

void FileProviderExtension::invalidate() { tasks_->cancelAndWait(); }

std::size_t FileProviderExtension::backgroundTaskCount() const { return tasks_->count(); }

std::shared_ptr<FP::Progress> FileProviderExtension::item(const FP::ItemIdentifier& identifier, const FP::Request&,
                                                          FP::ItemCompletion completion) {
    auto progress = FP::Progress::make();
    if (identifier.isRootContainer()) {
        completion(DriveItem::root(), nullptr);
        return progress;
    }
    if (identifier.isTrashContainer() || identifier.isWorkingSet()) {
        completion(nullptr, FP::makeError(FP::Error::Code::noSuchItem));
        return progress;
    }
    std::optional<DriveNode> node;
    try {
        auto store = DriveSharedState::openMetadataStore();
        node = store.node(identifier.rawValue());
    } catch (...) {
        // A store that cannot be read looks like a missing row to the system.
    }
    if (node) {
        completion(std::make_shared<DriveItem>(std::move(*node)), nullptr);
    } else {
        completion(nullptr, FP::makeError(FP::Error::Code::noSuchItem));
    }
    return progress;
}

std::shared_ptr<FP::Enumerator> FileProviderExtension::enumerator(const FP::ItemIdentifier& container, const FP::Request&) {
    return std::make_shared<DriveEnumerator>(container);
}

void FileProviderExtension::handleAuthExpired() {
    if (!DriveSharedState::escalateAuthExpiryIfDue(600)) return;
    launchContainerApp();
    postAuthExpiredNotification();
}

void FileProviderExtension::resendContents(const FP::ItemIdentifier& identifier, const FP::Domain& domain,
                                           const std::shared_ptr<FP::Manager>& manager) {
    auto domainManager = manager ? manager->managerForDomain(domain) : nullptr;
    if (!domainManager) return;
    domainManager->requestModificationOfFields(FP::ItemFields::contents, identifier, FP::ModifyItemOptions::none,
                                               [](std::exception_ptr error) {
                                                   if (error) DriveLog::logContentsResendRefused(FP::describe(error));
                                               });
}

std::optional<std::int64_t> FileProviderExtension::maximumFolderDepth() {
    std::string stamp;
    try {
        stamp = DriveKeychain::stamp();
    } catch (...) {
    }
    std::lock_guard lock(folderDepth_->mutex);
    if (!folderDepth_->read || (!stamp.empty() && stamp != folderDepth_->stamp)) readFolderDepth();
    return folderDepth_->limit;
}

void FileProviderExtension::readFolderDepth() {
    if (folderDepth_->reading) return;
    folderDepth_->reading = true;
    auto held = folderDepth_;
    try {
        tasks_->start(FP::Progress::make(), [held] {
            // The stamp before the session: a change that lands in between is read again.
            std::string stamp;
            std::optional<DriveSharedState::Session> session;
            try {
                stamp = DriveKeychain::stamp();
                session = DriveSharedState::loadSession();
            } catch (...) {
            }
            std::lock_guard lock(held->mutex);
            held->reading = false;
            // No session read (none stored, or the keychain failed): the limit held stays, and the
            // next call reads again.
            if (!session) return;
            held->limit = DriveSharedState::maxFolderDepth(*session);
            held->stamp = std::move(stamp);
            held->read = true;
        });
    } catch (...) {
        // No thread for it now: the next call tries again.
        folderDepth_->reading = false;
    }
}
