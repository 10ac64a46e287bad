# The Debian package: `cpack -G DEB` in the build tree (or the `package_deb` target) writes
# tabfill_<version>_<arch>.deb with the binary, its manual page, the example configuration (a conffile),
# the systemd unit with an optional system-call filter drop-in as an example, and the maintainer scripts
# (deploy/debian). Dependencies come from the shared libraries.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # installing needs the binary only, not every test

install(TARGETS tabfill RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/configs/yaml/tabfill.yaml DESTINATION /etc/tabfill
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/tabfill.service DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright DESTINATION share/doc/tabfill
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/syscall-filter.conf DESTINATION share/doc/tabfill/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tabfill PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The compressed changelog and manual page are made when the tree is configured, so that installing needs
# no build step.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
foreach(pair changelog:share/doc/tabfill tabfill.1:share/man/man1)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 name)
  list(GET pair 1 destination)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/${name})
  execute_process(COMMAND gzip -9n INPUT_FILE ${PROJECT_SOURCE_DIR}/deploy/debian/${name}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/package/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.gz DESTINATION ${destination}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tabfill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tabfill maintainers <tabfill@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "worksheet record job worker for the workflow engine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Takes jobs of type tabfillTableRecord from the workflow gateway, resolves\nthe task settings against the process variables, stores the record through\nthe platform API and completes or fails the job.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

add_custom_target(package_deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  DEPENDS tabfill
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Building the Debian package" VERBATIM)
