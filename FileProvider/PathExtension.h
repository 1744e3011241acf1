#pragma once
// The file name extension rule the item operations share.
#include <string>
#include <string_view>

// The text after the last "." of the last path component; empty when there is none.
std::string pathExtension(std::string_view name);
