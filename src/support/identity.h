// The build's identity: the client it serves and the tool's version, fixed
// by the CMake cache variables KORVANA_CLIENT_TAG and KORVANA_TOOL_VERSION, and
// the package version from the project's VERSION.
#pragma once

inline constexpr char CLIENT_TAG[] = KORVANA_CLIENT_TAG;
inline constexpr int TOOL_VERSION = KORVANA_TOOL_VERSION;
inline constexpr char PACKAGE_VERSION[] = KORVANA_PACKAGE_VERSION;
// The brand the build is made for (KORVANA_CLIENT_BRAND): decides whether
// the settings offer the carrier presets and the mobile data.
inline constexpr char CLIENT_BRAND[] = KORVANA_CLIENT_BRAND;
