# The deployment target of a macOS build, once project() has found the SDK.
#
# The tool's floor is macOS 10.13 (arm64 starts at 11.0 by nature), and
# that stays the default wherever the SDK can build for it. The macOS 27
# SDK and Xcode 27 cannot: xcodebuild refuses targets below 12.0, and
# binaries built with it are reported to crash on 10.13. So with such an
# SDK and no target of the caller's, the default is 12.0, with a message;
# an explicit target below 12.0 gets a warning. A target on the command line
# or in MACOSX_DEPLOYMENT_TARGET always wins.
#
# CUC_MACOS_SDK_VERSION names the SDK's version where it cannot be asked
# (a cross build), and lets the rule above be checked without a Mac.
set(cuc_floor 10.13)
set(cuc_new_sdk_floor 12.0)
set(cuc_first_sdk_without_floor 27)

if(NOT CUC_MACOS_SDK_VERSION)
  execute_process(COMMAND xcrun --sdk macosx --show-sdk-version
                  OUTPUT_VARIABLE sdk_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND sdk_version)
    set(CUC_MACOS_SDK_VERSION "${sdk_version}" CACHE STRING "Version of the macOS SDK")
  endif()
endif()

if(CUC_MACOS_SDK_VERSION AND CUC_MACOS_SDK_VERSION VERSION_GREATER_EQUAL cuc_first_sdk_without_floor)
  set(cuc_sdk_lacks_floor TRUE)
else()
  set(cuc_sdk_lacks_floor FALSE)
endif()

if(NOT CMAKE_OSX_DEPLOYMENT_TARGET AND NOT "$ENV{MACOSX_DEPLOYMENT_TARGET}" STREQUAL "")
  # CMake takes it from the environment itself on a Mac, not on a cross build.
  set(CMAKE_OSX_DEPLOYMENT_TARGET "$ENV{MACOSX_DEPLOYMENT_TARGET}" CACHE STRING "Oldest macOS to run on" FORCE)
endif()
if(cuc_default_deployment_target)
  if(cuc_sdk_lacks_floor)
    set(CMAKE_OSX_DEPLOYMENT_TARGET ${cuc_new_sdk_floor} CACHE STRING "Oldest macOS to run on" FORCE)
    message(STATUS "console-user-check: the macOS ${CUC_MACOS_SDK_VERSION} SDK cannot build for macOS "
                   "${cuc_floor}, so the deployment target is ${cuc_new_sdk_floor}. To run on ${cuc_floor} "
                   "to 11, build with Xcode 26 or its Command Line Tools (xcode-select -s).")
  else()
    set(CMAKE_OSX_DEPLOYMENT_TARGET ${cuc_floor} CACHE STRING "Oldest macOS to run on" FORCE)
  endif()
elseif(cuc_sdk_lacks_floor AND CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS cuc_new_sdk_floor)
  message(WARNING "console-user-check: deployment target ${CMAKE_OSX_DEPLOYMENT_TARGET} with the macOS "
                  "${CUC_MACOS_SDK_VERSION} SDK: that SDK is reported to build binaries that crash there. "
                  "Build with Xcode 26 or its Command Line Tools for macOS ${cuc_floor} to 11.")
endif()
message(STATUS "console-user-check: macOS deployment target ${CMAKE_OSX_DEPLOYMENT_TARGET}")
