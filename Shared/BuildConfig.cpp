#include "Shared/BuildConfig.h"

#if defined(VELMORA_TEST_BUILD)
#include <atomic>
#include <cstdlib>

namespace {
// A test build's programs started by a test keep debug lines and plain names in their logs when the
// test asks, so a failing run of the real programs can be read afterwards.
std::atomic<bool> productionBuild{std::getenv("VELMORA_TEST_VERBOSE_LOGS") == nullptr};
}

bool isProductionBuild() { return productionBuild.load(); }
void setProductionBuildForTesting(bool value) { productionBuild.store(value); }
#endif
