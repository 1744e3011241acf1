#include "Platform/FileProvider/ManagerConnection.h"

#include <mutex>

namespace Platform::FileProvider {

namespace {
std::mutex factoryMutex;
ManagerFactory installed;
}  // namespace

void setManagerFactory(ManagerFactory factory) {
    std::lock_guard lock(factoryMutex);
    installed = std::move(factory);
}

std::shared_ptr<Manager> connectManager() {
    ManagerFactory factory;
    {
        std::lock_guard lock(factoryMutex);
        factory = installed;
    }
    if (!factory) return nullptr;
    try {
        return factory();
    } catch (...) {
        return nullptr;  // a host that cannot be reached is no manager
    }
}

}  // namespace Platform::FileProvider
