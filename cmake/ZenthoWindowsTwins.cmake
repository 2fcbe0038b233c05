# Helpers for the Windows twins of the platform files.

# The object of a C file that uses structured exception handling (__try/__except), in
# `out_var` as a source to add. MSVC compiles such a file itself; with MinGW it is
# compiled by ZENTHO_SEH_C_COMPILER (clang, from the toolchain file) for the same target.
function(zentho_seh_object source out_var)
    if(MSVC)
        set(${out_var} ${source} PARENT_SCOPE)
        return()
    endif()
    if(NOT ZENTHO_SEH_C_COMPILER)
        message(FATAL_ERROR "Building ${source} needs ZENTHO_SEH_C_COMPILER (see cmake/toolchains)")
    endif()
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(dir ${source} DIRECTORY)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.obj)
    set(optimise -O2)
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
        set(optimise -O0 -g)
    endif()
    add_custom_command(OUTPUT ${object}
        COMMAND ${ZENTHO_SEH_C_COMPILER} ${ZENTHO_SEH_C_FLAGS} ${optimise} -Wall -Wextra -I${dir} -c ${source} -o ${object}
        DEPENDS ${source} ${dir}/${name}.h
        COMMENT "Building C object ${name}.obj (structured exception handling)" VERBATIM)
    set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    set(${out_var} ${object} PARENT_SCOPE)
endfunction()

# MinGW programs need the compiler's runtime DLLs and glog's beside them, as a Windows
# program ships its own: copied into the build tree's bin/ (so that its programs run
# under gpusim or Wine as they are) and installed with them.
function(zentho_ship_mingw_runtime)
    set(dlls)
    foreach(name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
            message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name}")
        endif()
        list(APPEND dlls ${path})
    endforeach()
    get_target_property(glog_dll glog::glog IMPORTED_LOCATION_RELEASE)
    if(NOT glog_dll)
        get_target_property(glog_dll glog::glog IMPORTED_LOCATION_NOCONFIG)
    endif()
    if(glog_dll)
        list(APPEND dlls ${glog_dll})
    endif()
    set(copies)
    foreach(dll IN LISTS dlls)
        get_filename_component(name ${dll} NAME)
        add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
            DEPENDS ${dll} VERBATIM)
        list(APPEND copies ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
    endforeach()
    add_custom_target(zentho_mingw_runtime ALL DEPENDS ${copies})
    install(FILES ${dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
    zentho_ship_runtime_licences(${dlls})
endfunction()

# The licences of the DLLs the tree ships, as the Debian packages they come from state
# them (their /usr/share/doc/PACKAGE/copyright), in the tree's doc folder under
# third-party/, with an index of which file covers which DLL. glog's DLL is cross-built
# from Debian's glog source, whose copyright the installed libgoogle-glog-dev carries; the
# GCC runtime's copyright refers to the GPL-3 text, which comes with it.
function(zentho_ship_runtime_licences)
    set(destination ${CMAKE_INSTALL_DOCDIR}/third-party)
    set(index "Licences of the third-party files this tree ships, as Debian states them.\n\n")
    set(needs_gpl3 FALSE)
    foreach(dll IN LISTS ARGN)
        get_filename_component(name ${dll} NAME)
        if(name MATCHES "^libglog")
            set(package libgoogle-glog-dev)
            set(licence "BSD-3-Clause; also covers include/glog")
        else()
            # dpkg knows the file by its path without "..".
            file(REAL_PATH ${dll} real_dll)
            execute_process(COMMAND dpkg-query -S ${real_dll} OUTPUT_VARIABLE owner
                RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(failed)
                message(FATAL_ERROR "No Debian package holds ${dll}: its licence is unknown")
            endif()
            string(REGEX REPLACE ":.*" "" package "${owner}")
            if(name MATCHES "^lib(stdc[+][+]|gcc_s)")
                set(licence "GPL-3 with the GCC Runtime Library Exception; the GPL-3 text is in GPL-3")
                set(needs_gpl3 TRUE)
            else()
                set(licence "MIT and BSD: its section mingw-w64-libraries/winpthreads")
            endif()
        endif()
        set(copyright /usr/share/doc/${package}/copyright)
        if(NOT EXISTS ${copyright})
            message(FATAL_ERROR "${copyright}, the licence of ${name}, is missing: install ${package}")
        endif()
        string(APPEND index "${name}: ${package}.copyright (${licence})\n")
        install(FILES ${copyright} DESTINATION ${destination} RENAME ${package}.copyright)
    endforeach()
    if(needs_gpl3)
        install(FILES /usr/share/common-licenses/GPL-3 DESTINATION ${destination})
    endif()
    file(WRITE ${PROJECT_BINARY_DIR}/third-party-licences.txt "${index}")
    install(FILES ${PROJECT_BINARY_DIR}/third-party-licences.txt DESTINATION ${destination} RENAME README)
endfunction()

# A VERSIONINFO resource on `target` (a DLL or a program), with the product's name and
# version, as Windows's file properties and installers read them.
function(zentho_version_resource target description)
    get_target_property(type ${target} TYPE)
    set(ZENTHO_RC_FILETYPE VFT_DLL)
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    if(type STREQUAL "EXECUTABLE")
        set(ZENTHO_RC_FILETYPE VFT_APP)
        set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
    endif()
    get_target_property(prefix ${target} PREFIX)
    if(NOT prefix OR type STREQUAL "EXECUTABLE")
        set(prefix "")
    endif()
    get_target_property(ZENTHO_RC_NAME ${target} OUTPUT_NAME)
    if(NOT ZENTHO_RC_NAME)
        set(ZENTHO_RC_NAME ${target})
    endif()
    set(ZENTHO_RC_FILE ${prefix}${ZENTHO_RC_NAME}${suffix})
    set(ZENTHO_RC_DESCRIPTION ${description})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
