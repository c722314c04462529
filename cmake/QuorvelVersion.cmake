# The one version of everything the build makes (the program and every tool answer --version with it):
# the project's version and the copyright line (its holder is the package's, as in the installed
# copyright file), written into a header under the build folder. Included by every folder whose
# programs print it; the header is rewritten only when the version changes.
set(QUORVEL_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${QUORVEL_GENERATED_INCLUDE_DIR}/quorvel_build/version.h" CONTENT
"#pragma once
// Generated from the project's version when the build folder is configured; never committed.
inline constexpr char kQuorvelVersion[] = \"${PROJECT_VERSION}\";
inline constexpr char kQuorvelCopyright[] = \"Copyright (C) the Quorvel authors\";
")
