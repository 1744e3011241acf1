#pragma once
// The file manager hands the action paths; the flow works on the file provider's item identifiers.
// For each path the host's manager gives its domain, its identifier and the item's user info; the
// first mapped path's domain becomes the extension context's domain. The file manager cannot
// evaluate the actions' activation rules, so they are checked here: when no selected item has the
// action's user-info key true, the platform would not have offered the action, and the flow gets
// no items at all. A manager that cannot give user info (feature unsupported) leaves the choice to
// the flow, which checks every item itself.
#include "FinderActions/DriveActionViewController.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ActionSelection {
    std::optional<std::string> domainIdentifier;  // accepted by acceptedDomainIdentifier()
    std::vector<ActionItem> items;                // in the order of the paths
};

// The user-info key an action's activation rule reads; none for an identifier of no known action.
std::optional<std::string> activationKey(const std::string& actionIdentifier);
// The domain identifier as the extension may use it: "VelmoraDrive." followed by an account key
// that is one safe path component. Anything else names no account the extension may select.
std::optional<std::string> acceptedDomainIdentifier(const std::string& identifier);

// Maps the paths (relative ones against the working directory) through the manager. A path the host
// cannot map, or one in another domain than the first mapped path's, becomes an unmapped item; so
// does every path when that domain is not accepted, or when there is no manager. When no path maps,
// the domain is that of the account the application is signed in with (active-account.json).
Platform::Async::Task<ActionSelection> resolveSelection(std::vector<std::filesystem::path> paths,
                                                        std::string actionIdentifier,
                                                        std::shared_ptr<Platform::FileProvider::Manager> manager);
