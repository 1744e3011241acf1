#include "FinderActions/ActionSelection.h"

#include "Platform/SafePath.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <tuple>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using namespace Platform::Async;

namespace {

struct Mapped {
    FP::ItemIdentifier item;
    std::string domain;
};

// The identifier and domain of the file at the path.
Task<Mapped> lookUp(FP::Manager& manager, fs::path path) {
    co_return co_await fromCallback<Mapped>([&](Completion<Mapped> done) {
        manager.getIdentifierForUserVisibleFile(
            path, [done](std::optional<FP::ItemIdentifier> item, std::optional<std::string> domain, std::exception_ptr error) {
                if (error) done.fail(error);
                else if (!item || !domain) done.fail(std::make_exception_ptr(std::runtime_error("no identifier")));
                else done(Mapped{std::move(*item), std::move(*domain)});
            });
    });
}

Task<FP::UserInfo> userInfo(FP::DomainManager& manager, FP::ItemIdentifier item) {
    co_return co_await fromCallback<FP::UserInfo>([&](Completion<FP::UserInfo> done) {
        manager.getUserInfo(item, [done](std::optional<FP::UserInfo> info, std::exception_ptr error) {
            if (error) done.fail(error);
            else done(info.value_or(FP::UserInfo{}));
        });
    });
}

// The domain of the account the application signed in with last. A selection that lies wholly
// outside every drive still runs as that account: it is then told that nothing of the drive was
// chosen, not that nobody is signed in (the place of the old single-account session is empty).
std::optional<std::string> activeDomainIdentifier() {
    auto account = DriveSharedState::loadActiveAccount();
    if (!account) return std::nullopt;
    return acceptedDomainIdentifier(DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(*account));
}

}  // namespace

std::optional<std::string> activationKey(const std::string& actionIdentifier) {
    if (actionIdentifier == DriveActionViewController::protectActionIdentifier) return "vmCanProtect";
    if (actionIdentifier == DriveActionViewController::unprotectActionIdentifier) return "vmCanUnprotect";
    return std::nullopt;
}

std::optional<std::string> acceptedDomainIdentifier(const std::string& identifier) {
    const std::string prefix = DriveSharedState::domainIdentifierPrefix;
    if (identifier.size() <= prefix.size() || identifier.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (!Platform::SafePath::isSafeComponent(std::string_view(identifier).substr(prefix.size()))) return std::nullopt;
    return identifier;
}

Task<ActionSelection> resolveSelection(std::vector<fs::path> paths, std::string actionIdentifier,
                                       std::shared_ptr<FP::Manager> manager) {
    ActionSelection selection;
    std::optional<std::string> domain;  // the first mapped path's
    const std::optional<std::string> key = activationKey(actionIdentifier);
    bool offered = !key;  // an action of no known identifier has no rule to pass
    for (const fs::path& given : paths) {
        std::error_code ec;
        fs::path path = given.is_absolute() ? given : fs::absolute(given, ec);
        if (ec) path = given;
        path = path.lexically_normal();
        const std::string name = path.filename().string();
        ActionItem item;
        item.unmappedName = name;
        if (!manager) {
            selection.items.push_back(std::move(item));
            continue;
        }
        std::optional<Mapped> mapped;
        try {
            mapped = co_await lookUp(*manager, path);
        } catch (...) {
            DriveLog::log(DriveLog::Level::error, "action: 識別子解決失敗 " + DriveLog::nameForLog(name) + ": " +
                                                      DriveActionViewController::textDescription(std::current_exception()));
        }
        if (mapped && !domain) domain = mapped->domain;
        if (!mapped || mapped->domain != *domain) {
            selection.items.push_back(std::move(item));
            continue;
        }
        item.identifier = mapped->item;
        if (!offered) {
            auto domainManager = manager->managerForDomain(FP::Domain{mapped->domain, ""});
            FP::UserInfo info;
            bool cannotTell = false;
            if (domainManager) {
                try {
                    info = co_await userInfo(*domainManager, mapped->item);
                } catch (...) {
                    // A manager that cannot tell leaves the rule to the flow, which checks every item
                    // itself; any other failure offers nothing for the item.
                    auto error = FP::Error::from(std::current_exception());
                    cannotTell = error && error->isCore(FP::Error::featureUnsupported);
                }
            }
            auto found = info.find(*key);
            offered = cannotTell || (found != info.end() && found->second);
        }
        selection.items.push_back(std::move(item));
    }
    if (domain) selection.domainIdentifier = acceptedDomainIdentifier(*domain);
    else selection.domainIdentifier = activeDomainIdentifier();
    if (domain && !selection.domainIdentifier) {
        // A domain that names no account of ours: nothing of it is looked at.
        for (auto& item : selection.items) item.identifier.reset();
    }
    if (!offered) selection.items.clear();
    co_return selection;
}
