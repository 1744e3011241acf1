#pragma once
// The extension program's entry, after main() has installed its bundle information.

int runFileProviderExtension(int argc, char** argv);
