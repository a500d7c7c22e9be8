// The application's package type, as the shell tells the page: how this
// copy of the program was installed, read from the installers' own records
// of the running executable rather than from the build, so a build run from
// its tree never passes for an installed package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::shell {

// "appimage" when the program runs from an AppImage (APPIMAGE names its
// file), "deb" when dpkg lists the executable, "rpm" when rpm owns it; none
// otherwise (a build run from its tree, a copy made by hand). Reads the
// package databases on the first call only; blocking.
std::optional<std::string> package_type();

// The pieces, for tests.
namespace package {

// Whether a file list of dpkg's (the "*.list" files in `info_folder`) holds
// `executable`, compared after resolving links on both sides (a merged /usr
// lists "/bin/x" for "/usr/bin/x").
bool listed_by_dpkg(const std::filesystem::path &executable, const std::filesystem::path &info_folder);

// Whether `rpm -qf` (run with LC_ALL=C) says a package owns `executable`;
// false when rpm is not installed.
bool owned_by_rpm(const std::filesystem::path &executable);

std::optional<std::string> detect(const std::optional<std::string> &appimage_variable,
                                  const std::filesystem::path &executable,
                                  const std::filesystem::path &dpkg_info_folder);

}  // namespace package

}  // namespace platform::shell
