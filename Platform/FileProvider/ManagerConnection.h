#pragma once
// How a program reaches the file provider system from its own process: a factory for the manager,
// installed once at start by the program that links the connection to the host (the manager
// socket). Without a factory, or when it gives none, there is no manager, and callers skip what
// they meant to do, as the framework allows. Tests install the in-process host.
#include "Platform/FileProvider/Manager.h"

#include <functional>
#include <memory>

namespace Platform::FileProvider {

using ManagerFactory = std::function<std::shared_ptr<Manager>()>;

// Replaces the factory (nullptr: none). Thread-safe.
void setManagerFactory(ManagerFactory factory);
// A manager from the factory; nullptr without one, or when it throws or gives none.
std::shared_ptr<Manager> connectManager();

}  // namespace Platform::FileProvider
