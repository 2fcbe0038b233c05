# nv-codec-headers (ffnvcodec), 12.1 or newer, as the imported target PkgConfig::FFNVCODEC
# and FFNVCODEC_INCLUDE_DIRS. Through pkg-config where there is one (Debian, MSYS2). A Windows
# machine has none as a rule: then its headers are looked for in ZENTHO_FFNVCODEC_DIR (the
# prefix it was installed to, `make install PREFIX=...`, which holds include/ffnvcodec) and
# on CMAKE_PREFIX_PATH, and the version is read from nvEncodeAPI.h.
set(ZENTHO_FFNVCODEC_MIN_VERSION 12.1)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(FFNVCODEC REQUIRED IMPORTED_TARGET ffnvcodec>=${ZENTHO_FFNVCODEC_MIN_VERSION})
    return()
endif()

set(ZENTHO_FFNVCODEC_DIR "" CACHE PATH
    "The prefix nv-codec-headers are installed to (holding include/ffnvcodec), for a build without pkg-config")
find_path(ZENTHO_FFNVCODEC_HEADERS ffnvcodec/dynlink_loader.h
    HINTS ${ZENTHO_FFNVCODEC_DIR} PATH_SUFFIXES include)
if(NOT ZENTHO_FFNVCODEC_HEADERS)
    message(FATAL_ERROR "nv-codec-headers ${ZENTHO_FFNVCODEC_MIN_VERSION} or newer are needed: "
        "without pkg-config, set ZENTHO_FFNVCODEC_DIR to the prefix they are installed to "
        "(the folder holding include/ffnvcodec)")
endif()
file(STRINGS ${ZENTHO_FFNVCODEC_HEADERS}/ffnvcodec/nvEncodeAPI.h _ffnvcodec_version_lines
    REGEX "^#define NVENCAPI_M(AJ|IN)OR_VERSION +[0-9]+")
string(REGEX REPLACE ".*MAJOR_VERSION +([0-9]+).*" "\\1" _ffnvcodec_major "${_ffnvcodec_version_lines}")
string(REGEX REPLACE ".*MINOR_VERSION +([0-9]+).*" "\\1" _ffnvcodec_minor "${_ffnvcodec_version_lines}")
set(FFNVCODEC_VERSION "${_ffnvcodec_major}.${_ffnvcodec_minor}")
if(NOT FFNVCODEC_VERSION MATCHES "^[0-9]+\\.[0-9]+$" OR
   FFNVCODEC_VERSION VERSION_LESS ZENTHO_FFNVCODEC_MIN_VERSION)
    message(FATAL_ERROR "nv-codec-headers ${ZENTHO_FFNVCODEC_MIN_VERSION} or newer are needed: "
        "${ZENTHO_FFNVCODEC_HEADERS} holds version '${FFNVCODEC_VERSION}'")
endif()
message(STATUS "nv-codec-headers ${FFNVCODEC_VERSION}: ${ZENTHO_FFNVCODEC_HEADERS}")
set(FFNVCODEC_INCLUDE_DIRS ${ZENTHO_FFNVCODEC_HEADERS})
add_library(PkgConfig::FFNVCODEC INTERFACE IMPORTED)
set_target_properties(PkgConfig::FFNVCODEC PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ZENTHO_FFNVCODEC_HEADERS})
