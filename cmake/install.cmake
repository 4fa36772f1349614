# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in a prefix besides the rules of each part's own
# folder: libkvb.so and its headers, the static C++ host library, pkg-config's
# kvb.pc, CMake's package (find_package(KVB) -> KVB::kvb, KVB::host), the
# licence; and the Debian package of all of it (cpack -G DEB, scripts/package).
include(CMakePackageConfigHelpers)

set(KVB_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KVB)

# The module finds the kernel beside itself, wherever the prefix is.
set_target_properties(kvb PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS kvb_c EXPORT KVBTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The C++ host library (kvb/host.h) and what its interface names.
install(TARGETS kvbhost kvb_format qx_host_headers Qxkrnx EXPORT KVBTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(kvbhost PROPERTIES EXPORT_NAME host)
target_compile_features(kvbhost INTERFACE cxx_std_20)
install(FILES ${CMAKE_SOURCE_DIR}/src/hostlib/include-c/kvb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/hostlib/include/kvb/host.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvb)

install(EXPORT KVBTargets NAMESPACE KVB:: DESTINATION ${KVB_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/KVBConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/KVBConfig.cmake
    INSTALL_DESTINATION ${KVB_CMAKE_INSTALL_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KVBConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/KVBConfig.cmake ${CMAKE_BINARY_DIR}/package/KVBConfigVersion.cmake
        DESTINATION ${KVB_CMAKE_INSTALL_DIR})

# pkg-config: the C library, with the prefix that the install goes to
# (cmake --install --prefix may name another than the configured one). Each
# prefix gets a file of its own, so that installs to two prefixes may run at once.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/kvb.pc.in ${CMAKE_BINARY_DIR}/package/kvb.pc.in @ONLY)
install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/package/kvb.pc.in\" kvb_pc)
    string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" kvb_pc \"\${kvb_pc}\")
    string(SHA1 kvb_pc_key \"\${CMAKE_INSTALL_PREFIX}\")
    set(kvb_pc_file \"${CMAKE_BINARY_DIR}/package/pc-\${kvb_pc_key}/kvb.pc\")
    file(WRITE \"\${kvb_pc_file}\" \"\${kvb_pc}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         FILES \"\${kvb_pc_file}\")")

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/package/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- The Debian package -------------------------------------------------------
# Everything that the install rules above and in every part's folder install
# (the tool, the module and kernel, libkvb, headers, the man page, the Python
# package, the toolkits' loaders when they are built), with its dependencies
# on Debian's run-time packages worked out by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kvb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KVB maintainers <kvb@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KVB bi-level image codec: tool, C and C++ libraries, Python package")
set(CPACK_PACKAGE_DESCRIPTION "The KVB codec for bi-level (1 bit per pixel) raster images: the
command-line tool kvb, the C library libkvb with its headers, pkg-config and
CMake files, the filter module, the Python package kvb with its Pillow
plug-in and the archive migration kvb-migrate.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(KVB_BUILD_PYTHON)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                    OUTPUT_VARIABLE kvb_python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1.\\2" kvb_python_major_minor ${kvb_python_version})
    math(EXPR kvb_python_next "${CMAKE_MATCH_2} + 1")
    # The extension is built for this interpreter's ABI only.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "python3 (>= ${kvb_python_version}), python3 (<< ${CMAKE_MATCH_1}.${kvb_python_next}), python3-numpy, python3-pil, python3-distributed")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-tqdm")
    cmake_path(ABSOLUTE_PATH KVB_PYTHON_INSTALL_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
               OUTPUT_VARIABLE kvb_python_package_dir)
    string(APPEND kvb_python_package_dir /kvb)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package/prerm.in ${CMAKE_BINARY_DIR}/package/control/prerm @ONLY)
    file(CHMOD ${CMAKE_BINARY_DIR}/package/control/prerm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/control/prerm)
endif()
# The package's own libraries (the kernel), for dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# cmake --install into a fresh prefix, then the installed files as a user
# meets them (tests/install/check-installed): the tool, Python, C through
# pkg-config, C and C++ through find_package(KVB). Not under the sanitizers:
# the interpreter and the consumer programs are built without them.
if(KVB_BUILD_TESTS AND TARGET kvb_cli AND TARGET kvb_python)
    add_test(NAME install_prefix
        COMMAND sh -c "rm -rf install-prefix && '${CMAKE_COMMAND}' --install '${CMAKE_BINARY_DIR}' --prefix install-prefix >/dev/null && '${CMAKE_SOURCE_DIR}/tests/install/check-installed' install-prefix scratch"
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/install)
    set_tests_properties(install_prefix PROPERTIES LABELS no-sanitizer)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests/install)
endif()
