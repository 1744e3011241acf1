#pragma once
// Constants fixed when the system is built.

// True in every delivered executable: debug lines never reach the log files and names in log
// lines are always redacted. Test builds may switch it off to cover verbose logging.
#if defined(VELMORA_TEST_BUILD)
bool isProductionBuild();
void setProductionBuildForTesting(bool value);
#else
constexpr bool isProductionBuild() { return true; }
#endif
