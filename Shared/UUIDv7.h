#pragma once
// Time-ordered identifiers for new nodes and for the installation's drive id.
#include <string>

// A new version-7 UUID in lower-case text form (xxxxxxxx-xxxx-7xxx-yxxx-xxxxxxxxxxxx): the
// milliseconds of Platform::clock() in the first 48 bits, the rest random.
std::string makeUUIDv7String();
