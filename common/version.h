// The program's version and build texts, shown by --version and --help, sent
// as the client version to the server and written into new metadata headers.
#pragma once

inline constexpr char tolvar_version_text[] = "1.0.2-alpha028";
inline constexpr char tolvar_build_text[] = "20261005-2";
