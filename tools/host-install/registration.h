// What installing a manifest takes beyond writing its file, by platform:
// on Windows the browser's registry key naming the file
// (registration_win.cpp); nothing elsewhere (registration_posix.cpp). Also
// the few other calls of the installer that differ by platform.
#pragma once

#include <filesystem>
#include <string>

#include "manifest.h"

namespace hexra::install {

// Points the browser's key at `manifest` (HKEY_LOCAL_MACHINE when `system`,
// else HKEY_CURRENT_USER). False with `error` set when that fails.
bool register_manifest(Browser browser, const std::filesystem::path &manifest, bool system,
                       std::string &error);
// Removes the browser's key; true when it is gone (or was never there).
bool unregister_manifest(Browser browser, bool system, std::string &error);

// This platform's environment for manifest_dir (HOME, XDG_CONFIG_HOME; on
// Windows LOCALAPPDATA and ProgramData).
Environment platform_environment();

// Makes a written manifest readable by every user (0644 on POSIX systems).
void make_readable(const std::filesystem::path &path);

// A path as the UTF-8 text printed to the user.
std::string display(const std::filesystem::path &path);

// The host program's file name on this platform.
const char *host_file_name();

}  // namespace hexra::install
