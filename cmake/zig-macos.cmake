# Cross-compiles for macOS from Linux with Zig, which brings clang, the macOS
# C headers, libc++ and a Mach-O linker. Zig cannot target anything older
# than macOS 11.0, so the 10.13 floor is checked separately (see
# scripts/macos-cross-build.sh).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DZIG=/path/to/zig -DCUC_MACOS_ARCH=x86_64|aarch64
# One architecture per build folder: a list of architectures does not work
# through Zig; join the results with lipo.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT CUC_MACOS_ARCH)
  set(CUC_MACOS_ARCH x86_64)
endif()
if(CUC_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
if(NOT ZIG)
  set(ZIG "$ENV{ZIG}")
endif()
if(NOT ZIG)
  message(FATAL_ERROR "Set ZIG to the zig executable")
endif()
# try_compile projects read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG CUC_MACOS_ARCH)

# CMake's compiler probe links with -Wl,-v, which Zig's linker rejects.
set(cuc_zig_wrapper "${CMAKE_BINARY_DIR}/zig-c++-${CUC_MACOS_ARCH}")
if(NOT EXISTS "${cuc_zig_wrapper}")
  file(WRITE "${cuc_zig_wrapper}"
       "#!/bin/sh\nfor arg; do shift; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"; done\n"
       "exec '${ZIG}' c++ -target ${CUC_MACOS_ARCH}-macos.11.0 \"$@\"\n")
  file(CHMOD "${cuc_zig_wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()
set(CMAKE_CXX_COMPILER "${cuc_zig_wrapper}")

# Archives and install names with LLVM's tools (Debian: llvm).
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14
             PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "Zig brings its own macOS headers")

# Nothing of the build machine's own libraries or packages (GoogleTest for
# Linux, say) may be found for a macOS build.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_BINARY_DIR}/no-macos-sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
