# How the installed tree is laid out for the systems that receive it.

# RUNPATH of the installed libraries and programs. In a prefix of its own the tree finds
# its libraries through a path relative to each file ("$ORIGIN" for a library,
# "$ORIGIN/../<libdir>" for a program: zentho_installed_runpaths), wherever it is moved.
# In a system prefix,
# whose library folder the toolchain links from by itself (CMake's implicit link
# directories: /usr/lib, /usr/lib/x86_64-linux-gnu, ...), the dynamic loader looks there
# anyway and distributions refuse a RUNPATH: there the installed files carry none. The
# prefix is the one the installation runs with (`cmake --install --prefix`), not only the
# one configured, so this is decided when installing.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# The search path an installed library or program gets: "$ORIGIN/<path to the libdir>" for
# those that need the project's own shared libraries (FINDS_LIBDIR), none for the others.
# Each carries it in the build tree already (BUILD_WITH_INSTALL_RPATH): otherwise CMake
# links them with the build tree's path padded for an edit at installation, whose empty
# entries make the dynamic loader search the current directory. The build tree reaches its
# lib/ through the same relative path, by a link named after the libdir where the two
# differ (lib/x86_64-linux-gnu -> .).
function(zentho_installed_runpaths)
    if(WIN32 OR APPLE)
        return()
    endif()
    cmake_parse_arguments(RUNPATH "" "" "FINDS_LIBDIR;NONE" ${ARGN})
    foreach(target IN LISTS RUNPATH_NONE)
        if(TARGET ${target})
            set_target_properties(${target} PROPERTIES INSTALL_RPATH "" BUILD_WITH_INSTALL_RPATH ON)
        endif()
    endforeach()
    foreach(target IN LISTS RUNPATH_FINDS_LIBDIR)
        if(NOT TARGET ${target})
            continue()
        endif()
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        else()
            set(to_libdir "")
        endif()
        set(runpath "$ORIGIN")
        if(NOT to_libdir STREQUAL "")
            string(APPEND runpath "/${to_libdir}")
        endif()
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}" BUILD_WITH_INSTALL_RPATH ON)
    endforeach()
    if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(link ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
        get_filename_component(link_folder ${link} DIRECTORY)
        file(RELATIVE_PATH to_lib ${link_folder} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
        if(to_lib STREQUAL "")
            set(to_lib .)
        endif()
        file(MAKE_DIRECTORY ${link_folder})
        file(CREATE_LINK ${to_lib} ${link} SYMBOLIC)
    endif()
endfunction()

function(zentho_no_runpath_in_system_prefix)
    if(WIN32 OR APPLE)
        return()
    endif()
    set(system_dirs)
    foreach(dir IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES CMAKE_C_IMPLICIT_LINK_DIRECTORIES
                         CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
        cmake_path(NORMAL_PATH dir)
        string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
        list(APPEND system_dirs "${dir}")
    endforeach()
    list(REMOVE_DUPLICATES system_dirs)
    set(files)
    foreach(target IN LISTS ARGN)
        if(NOT TARGET ${target})
            continue()
        endif()
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            list(APPEND files "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
        else()
            list(APPEND files "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>")
        endif()
    endforeach()
    set(code [=[
        set(_zentho_libdir "@CMAKE_INSTALL_LIBDIR@")
        if(NOT IS_ABSOLUTE "${_zentho_libdir}")
            set(_zentho_libdir "${CMAKE_INSTALL_PREFIX}/${_zentho_libdir}")
        endif()
        cmake_path(NORMAL_PATH _zentho_libdir)
        string(REGEX REPLACE "(.)/$" "\\1" _zentho_libdir "${_zentho_libdir}")
        # Install scripts run without the project's policies: no IN_LIST here.
        list(FIND _zentho_system_dirs "${_zentho_libdir}" _zentho_system)
        if(NOT _zentho_system EQUAL -1)
            foreach(_zentho_file IN LISTS _zentho_files)
                file(RPATH_REMOVE FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_zentho_file}")
            endforeach()
        endif()
    ]=])
    string(CONFIGURE "${code}" code @ONLY)
    install(CODE "set(_zentho_system_dirs \"${system_dirs}\")\nset(_zentho_files \"${files}\")\n${code}")
endfunction()

# The Windows tree carries the glog it was built with, for the hosts built against it: its
# headers, import library and CMake package files beside the DLL the runtime step installs
# (cmake/ZenthoWindowsTwins.cmake). A host then links the very glog the library logs
# through. ZENTHO_GLOG_CMAKE_DIR is where its CMake files go, relative to the prefix.
set(ZENTHO_GLOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/glog)
function(zentho_carry_glog)
    get_filename_component(glog_root "${glog_DIR}/../../.." ABSOLUTE)
    get_target_property(implib glog::glog IMPORTED_IMPLIB_RELEASE)
    if(NOT implib)
        get_target_property(implib glog::glog IMPORTED_IMPLIB_NOCONFIG)
    endif()
    if(NOT EXISTS "${glog_root}/include/glog/logging.h" OR NOT implib)
        message(FATAL_ERROR "glog's headers or import library are not beside ${glog_DIR}")
    endif()
    install(DIRECTORY "${glog_root}/include/glog" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(FILES "${implib}" DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY "${glog_DIR}/" DESTINATION ${ZENTHO_GLOG_CMAKE_DIR})
    # And its pkg-config file, which the library's requires: found from its own place, with
    # the definitions glog's CMake target gives its users.
    get_target_property(ZENTHO_GLOG_DEFINITIONS glog::glog INTERFACE_COMPILE_DEFINITIONS)
    if(NOT ZENTHO_GLOG_DEFINITIONS)
        set(ZENTHO_GLOG_DEFINITIONS "")
    endif()
    list(TRANSFORM ZENTHO_GLOG_DEFINITIONS PREPEND " -D")
    list(JOIN ZENTHO_GLOG_DEFINITIONS "" ZENTHO_GLOG_DEFINITIONS)
    file(RELATIVE_PATH ZENTHO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    set(ZENTHO_GLOG_VERSION ${glog_VERSION})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/libglog.pc.in ${PROJECT_BINARY_DIR}/libglog.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/libglog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
