#include "Shared/BuildConfig.h"

#if defined(VELMORA_TEST_BUILD)
#include <atomic>

namespace {
std::atomic<bool> productionBuild{true};
}

bool isProductionBuild() { return productionBuild.load(); }
void setProductionBuildForTesting(bool value) { productionBuild.store(value); }
#endif
